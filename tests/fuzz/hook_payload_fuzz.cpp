// The hook command's reading of a coding agent's payload: the fields, the event
// rule, the summaries, the tool-use-id fingerprint and the answer to a reply; also
// the plan-update command's reading of a Stop payload.
#include "fuzz_support.h"
#include "intake/hook_command.h"
#include "integration/planning/plan_update.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::scratch_home(); // no planning root: the plan-update target ends after its reads
    const std::string_view text = fuzz::as_text(data, size);
    (void)plan_update_target(text);
    auto parsed = parse_json(text);
    for (HookSource source : { HookSource::Claude, HookSource::Codex }) {
        auto read = read_hook_payload(text, source);
        fuzz::check(read.ok() == parsed.ok(), "the payload reader takes exactly the texts parse_json takes");
        if (!read.ok())
            return 0;
        const HookPayload& fields = read.value();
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
