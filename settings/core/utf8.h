// Strict UTF-8 decoding.
#pragma once

#include <QString>
#include <QStringDecoder>
#include <optional>
#include <string_view>

namespace havrel::settings {

// The text of UTF-8 bytes; none when they are not valid UTF-8.
inline std::optional<QString> decodeUtf8(std::string_view bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace havrel::settings
