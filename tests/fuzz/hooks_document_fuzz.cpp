// ~/.claude/settings.json and ~/.codex/hooks.json: the install keeps every document
// it accepts readable and converges, and the removal takes out all it put in.
#include "fuzz_support.h"
#include "integration/install/hooks_install.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view bytes = fuzz::as_text(data, size);
    for (HookAgent agent : { HookAgent::Claude, HookAgent::Codex }) {
        auto installed = installed_hooks_text(bytes, agent);
        auto removed = uninstalled_hooks_text(bytes, agent);
        // Only an install error whose message starts with "parse: " counts as unreadable text; an
        // install refused for any other reason must still leave the removal succeeding.
        const bool install_refused_text = !installed.ok() && installed.error().starts_with("parse: ");
        fuzz::check(install_refused_text == !removed.ok(), "install and removal read a document alike");
        // A refused install skips the round trip for this agent only; the other agent still runs.
        if (!installed.ok())
            continue;
        auto again = installed_hooks_text(installed.value(), agent);
        fuzz::check(again.ok() && again.value() == installed.value(), "a second install changes nothing");
        auto taken_out = uninstalled_hooks_text(installed.value(), agent);
        // A value here means the removal changed the text; nullopt means it found none of the
        // agent's hooks.
        fuzz::check(taken_out.ok() && taken_out.value().has_value(), "the removal finds the installed entries");
        auto twice = uninstalled_hooks_text(*taken_out.value(), agent);
        fuzz::check(twice.ok() && !twice.value().has_value(), "the removal leaves none of the agent's hooks");
    }
    return 0;
}
