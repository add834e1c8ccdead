// Reading, writing and placing the window's frame.
#include "window/window_frame.h"

#include <nlohmann/json.hpp>

#include "core/persistence.h"

namespace havrel::settings::WindowFrame {

namespace {

using Json = nlohmann::json;

// A saved frame is reused only if it overlaps some screen by at least this many pixels in both
// width and height.
constexpr int visibleMargin = 40;

// Accepts only integral JSON numbers, so 10.5, strings or null give none. The ±1,000,000 bound
// rejects absurd values and keeps the cast to int from overflowing.
std::optional<int> intMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    auto value = it->get<int64_t>();
    if (value < -1'000'000 || value > 1'000'000)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

// One missing or invalid member discards the whole frame. Width and height must be positive, while
// x and y may be negative for screens left of or above the origin.
std::optional<QRect> load()
{
    auto document = Persistence::readJson(file);
    if (!document || !document->is_object())
        return std::nullopt;
    auto it = document->find(autosaveName);
    if (it == document->end() || !it->is_object())
        return std::nullopt;
    auto x = intMember(*it, "x");
    auto y = intMember(*it, "y");
    auto width = intMember(*it, "width");
    auto height = intMember(*it, "height");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0)
        return std::nullopt;
    return QRect(*x, *y, *width, *height);
}

// The file is re-read so frames stored under other names survive. An unreadable file or a
// non-object document starts from an empty object.
bool save(const QRect& frame)
{
    Json document = Json::object();
    if (auto existing = Persistence::readJson(file); existing && existing->is_object())
        document = std::move(*existing);
    document[autosaveName]
        = Json { { "x", frame.x() }, { "y", frame.y() }, { "width", frame.width() }, { "height", frame.height() } };
    return Persistence::writeStateFile(file, document);
}

// The size is raised to the minimum before the overlap test, so a saved 500 x 400 frame is tested
// and returned as 780 x 540.
QRect initialFrame(const std::optional<QRect>& saved, const QList<QRect>& screens)
{
    if (saved) {
        QRect frame(saved->topLeft(), saved->size().expandedTo(minimumSize));
        for (const auto& screen : screens) {
            QRect shared = frame.intersected(screen);
            if (shared.width() >= visibleMargin && shared.height() >= visibleMargin)
                return frame;
        }
    }
    QRect frame(QPoint(0, 0), firstSize);
    if (!screens.isEmpty())
        frame.moveCenter(screens.first().center());
    return frame;
}

} // namespace havrel::settings::WindowFrame
