// Private mount and network namespaces for a test process, so the programs it starts bind their
// fixed socket path and port on a /tmp and a loopback of their own.
#pragma once

namespace havrel::testing {

// Moves this process (and every child it starts later) into new mount and network namespaces
// (and a user namespace when not root) with a fresh tmpfs on /tmp and the loopback up. Must run
// while the process has one thread. False when the system does not allow it; nothing changed
// then.
bool enter_private_namespaces();

} // namespace havrel::testing
