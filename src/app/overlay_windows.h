// The two small windows beside the island: the diagnostics window (HAVREL_FPS) with the island's
// frame rate, and the accessibility highlight window of highlight mode with its outline, its
// note card and the note's keys; the element lookup under the pointer; leaving highlight mode.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "gfx/instance.h"
#include "ui/text_source.h"

namespace havrel {

// --- Diagnostics window

// The rate: the smoothed frames per second with one decimal while frames are drawn, "--" while
// they are drawn at a rate of 0, "idle" when none are drawn; and max(frame time, 0) with one
// decimal and " ms".
struct DiagnosticsTexts {
    std::string rate;
    std::string frame_time;
};
DiagnosticsTexts diagnostics_texts(const FrameStatistics& stats);

// The picture of a width x height point window: a dark rounded panel filling it with "FPS",
// the rate and the frame time.
std::vector<Instance> diagnostics_picture(
    TextSource& text, float scale, float width, float height, const FrameStatistics& stats);

// --- Highlight window

// The outline's corner radius: 0.18 of the shorter side, at least 6 and at most 18.
float highlight_radius(float width, float height);

// The note line: the last 44 characters of the note and "|", or "Type note..." for an empty
// note, cut from the front while wider than max(card width - 68, 80).
std::string note_line(TextSource& text, std::string_view note, float card_width);

// What the highlight picture is drawn from, in screen points.
struct HighlightScene {
    RectF window; // the highlight window's frame
    RectF element; // the element's rectangle
    bool note_input = false;
    std::string_view note;
    std::optional<NotchGeometry> geometry; // for the screen size
};

// The outline of the element and, with note input, the note card with its text line and copy
// button; positions relative to the window's origin. The first instance is the element's
// translucent fill.
std::vector<Instance> highlight_picture(TextSource& text, float scale, const HighlightScene& scene);

// What a window without a compositing manager shows of the highlight picture: everything but
// the element's translucent fill, which would come out as an opaque box over the element.
std::span<const Instance> highlight_outline(std::span<const Instance> picture);

// A key of the note: Backspace removes the last character; any other key appends each
// character of its text whose code point is 32 or more and outside 127..159.
void edit_note(std::string& note, const WindowEvent& key);

// --- Highlight mode

// The tick's element lookup (its 50 ms throttle already passed): creates the highlight window
// on first use and asks for the element under the pointer when the pointer moved, or every
// 500 ms while it rests; the question runs on the query thread (a newer one replaces it while
// it waits). A window or renderer that cannot be made ends highlight mode.
void highlight_element_under_pointer(App& app, MonoTime now);

// Another client destroyed the highlight window: it is dropped, and made again at once while a
// note is typed (else by the next lookup).
void highlight_window_destroyed(App& app);

// Every pass while highlight mode is on: takes what the query thread answered. The window goes
// around the element found (the agent's own windows keep the last highlight; nothing found
// hides it); a capture document becomes the last capture, and is copied with the note when
// Return was pressed before it came.
void take_highlight_answers(App& app);

// Note input began: the capture document of the outlined element is asked for (built on the
// query thread, once, for what is captured).
void ask_capture_document(App& app);

// Highlight mode ended: questions and answers still on the way are dropped.
void cancel_highlight_queries(App& app);

// Events of the diagnostics and highlight windows.
void handle_overlay_event(App& app, const WindowEvent& event, MonoTime now);

} // namespace havrel
