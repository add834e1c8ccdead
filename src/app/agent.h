// The agent's run function.
#pragma once

namespace havrel {

// Runs the agent until it is asked to end; the process then ends with status 0.
//
// Until the window layer exists this is the headless core of the idle tick: it
// loads the sessions, serves the loopback HTTP interface and the hook socket,
// follows the Codex log and the coding agents' transcripts (sessions and token
// use), applies notify and clear-sessions requests and hook events to the store,
// closes held requests that no session waits on, drops those whose hook command has
// gone (the island can then no longer answer them), sweeps stale sessions, saves the
// store 750 ms after the last change, and saves once more on SIGINT or SIGTERM.
void run_agent();

} // namespace havrel
