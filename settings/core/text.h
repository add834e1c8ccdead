// Text helpers of the settings application: strict UTF-8 decoding and trimming of
// horizontal white space.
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

// The tab and the Unicode space separators (space, no-break space and the like); line
// separators are not among them.
inline bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// The text without horizontal white space at either end.
inline QString trimHorizontalSpace(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The last path component: the text after the last "/" once trailing "/" are ignored;
// "/" for the root folder.
inline QString lastPathComponent(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    if (trimmed == u"/")
        return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

} // namespace havrel::settings
