// The hook command's reading of a coding agent's payload: the fields, the event
// rule, the summaries, the tool-use-id fingerprint and the answer to a reply; also
// the plan-update command's reading of a Stop payload.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "fuzz_support.h"
#include "intake/hook_command.h"
#include "integration/planning/plan_update.h"

using namespace havrel;

namespace {

// A member's text as the whole document gives it: a non-empty string, else absent.
std::optional<std::string> text_of(const Json& document, const char* key)
{
    if (!document.is_object())
        return std::nullopt;
    auto found = document.find(key);
    if (found == document.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return std::nullopt;
    return found->get<std::string>();
}

// The fields against the document parse_json makes of the same text.
void check_fields(const HookPayload& fields, const Json& document, HookSource source)
{
    fuzz::check(fields.event_name == text_of(document, "hook_event_name").value_or(""), "the event name");
    fuzz::check(fields.session_id == text_of(document, "session_id"), "the session id");
    fuzz::check(fields.cwd == text_of(document, "cwd"), "the working folder");
    fuzz::check(fields.tool_name == text_of(document, "tool_name"), "the tool name");
    fuzz::check(fields.tool_use_id == text_of(document, "tool_use_id"), "the tool-use id");
    auto notification = text_of(document, "notification_type");
    if (source != HookSource::Claude || fields.event_name != "Notification")
        notification.reset();
    fuzz::check(fields.notification_type == notification, "the notification type");
    if (fields.tool_input_too_large)
        return;
    std::optional<Json> input;
    if (document.is_object()) {
        if (auto found = document.find("tool_input"); found != document.end() && !found->is_null())
            input = *found;
    }
    // A repeated member reads as a discarded value in the document; dump writes it as such.
    if (input && input->is_discarded())
        input.reset();
    fuzz::check(fields.tool_input.has_value() == input.has_value(), "whether there is a tool input");
    if (input)
        fuzz::check(fields.tool_input->dump() == input->dump(), "the tool input");
}

// The text sent as packets of a few bytes each, read as the command reads its input: the
// reader meets every kind of piece boundary. None when the packets do not fit the socket.
std::optional<Result<HookPayload>> read_in_pieces(std::string_view text, std::size_t piece, HookSource source)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return std::nullopt;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        std::size_t count = std::min(piece, text.size() - at);
        if (::send(writer.get(), text.data() + at, count, MSG_NOSIGNAL) != static_cast<ssize_t>(count))
            return std::nullopt;
    }
    writer = UniqueFd();
    int flags = ::fcntl(reader.get(), F_GETFL);
    ::fcntl(reader.get(), F_SETFL, flags & ~O_NONBLOCK);
    return read_hook_payload_from(reader.get(), source, text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::scratch_home(); // no planning root: the plan-update target ends after its reads
    const std::string_view text = fuzz::as_text(data, size);
    (void)plan_update_target(text);
    auto parsed = parse_json(text);
    for (HookSource source : { HookSource::Claude, HookSource::Codex }) {
        auto read = read_hook_payload(text, source);
        fuzz::check(read.ok() == parsed.ok(), "the payload reader takes exactly the texts parse_json takes");
        const std::size_t piece = size > 0 ? 1 + data[size - 1] % 7 : 1;
        if (auto streamed = read_in_pieces(text, piece, source)) {
            fuzz::check(streamed->ok() == read.ok(), "the stream is read as the text is, however it comes");
            if (read.ok()) {
                auto dump = [](const std::optional<Json>& input) { return input ? input->dump() : std::string(); };
                fuzz::check(dump(streamed->value().tool_input) == dump(read.value().tool_input)
                        && streamed->value().session_id == read.value().session_id
                        && streamed->value().event_name == read.value().event_name,
                    "the stream's fields are the text's");
            }
        }
        if (!read.ok())
            return 0;
        const HookPayload& fields = read.value();
        check_fields(fields, parsed.value(), source);
        (void)hook_event_rule(source, fields.event_name);
        (void)hook_session_key([](std::string_view) { return std::optional<std::string>(); }, fields);
        const Json input = fields.tool_input.value_or(Json());
        std::optional<std::string_view> tool;
        if (fields.tool_name)
            tool = *fields.tool_name;
        (void)claude_tool_summary(tool, input);
        (void)codex_tool_summary(tool, input);
        std::string fingerprint = tool_fingerprint(source, "key", fields.tool_name.value_or(""), input);
        fuzz::check(fingerprint == tool_fingerprint(source, "key", fields.tool_name.value_or(""), input),
            "a fingerprint is a function of its input");
    }
    (void)permission_decision_output(parsed.value());
    return 0;
}
