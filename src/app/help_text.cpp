// The help text of `havrel -h`: 28 lines, 1,321 bytes.
#include "app/help_text.h"

namespace havrel {

// Adjacent string literals join at compile time into one array with static storage, so the view
// never dangles. Each piece ends in its own \n, and the plan-update description continues on
// space-indented lines. The option columns are aligned with spaces and the text holds no tab
// characters, so an added line must be padded by hand to keep the columns aligned.
const std::string_view help_text = "havrel — Claude Code notification overlays (SDF + Metal).\n"
                                   "\n"
                                   "Usage:\n"
                                   "  havrel                          Run as menu bar agent\n"
                                   "  havrel notify [options]         Send a notification to the running agent\n"
                                   "  havrel hook --source <name>     Handle a Claude/Codex hook from stdin\n"
                                   "  havrel plan-update --source <n> Stop-hook companion — headlessly\n"
                                   "                                         updates the configured plan's TODO\n"
                                   "                                         file for the current project\n"
                                   "                                         (no-op if no plan root is set or\n"
                                   "                                         the cwd doesn't match a project)\n"
                                   "\n"
                                   "notify options (read from command line or from stdin JSON body):\n"
                                   "  --status <text>        e.g. \"Stopped\" or \"Needs input\"\n"
                                   "  --msg <text>           message from the hook\n"
                                   "  --sid <iterm-sid>      iTerm2 session unique id\n"
                                   "  --claude-sid <uuid>    Claude Code session UUID (for reconciliation)\n"
                                   "  --codex-sid <uuid>     Codex session UUID (for reconciliation)\n"
                                   "  --subtitle <text>      project · branch\n"
                                   "  --excerpt <text>       legacy excerpt field (accepted, not shown)\n"
                                   "  --repo-root <path>     repository root path\n"
                                   "\n"
                                   "stdin: if --json is passed, reads a NotifyRequest JSON body from stdin.\n"
                                   "\n"
                                   "hook options:\n"
                                   "  --source <claude|codex>\n"
                                   "\n"
                                   "hook stdin: a JSON hook payload from Claude Code or Codex.\n";

} // namespace havrel
