// Runs a test program under its own D-Bus session (dbus-run-session), with a private home
// folder, so the accessibility bus that the session starts on demand, its launcher's
// settings and anything else keyed to the home folder never reach the user's.
#pragma once

#include <optional>

namespace havrel::testing {

// In the outer run: makes a private home folder, runs this program again under
// dbus-run-session with the same arguments and that home, removes the folder, and returns
// the exit status to end with. Inside the session (and when only listing tests): none, so
// the caller goes on to run the tests.
std::optional<int> rerun_under_session_bus(int argc, char** argv);

} // namespace havrel::testing
