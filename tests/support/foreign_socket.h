// TCP sockets that belong to another user, for tests of the checks on a socket's owner.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace havrel::testing {

// The user the tests take as "another user".
inline constexpr uid_t other_user = 65534;

// A new TCP socket of the family (AF_INET or AF_INET6; not yet bound or connected) made
// by a child process that runs as `user`: the kernel counts it as that user's, whoever
// binds, connects or uses it after. Empty when the process may not change its user (it
// is not root) or the user is not mapped in its user namespace.
UniqueFd tcp_socket_of_user(uid_t user, int family = AF_INET);

// Why tcp_socket_of_user() cannot work here; empty when it can.
const char* foreign_sockets_unavailable();

} // namespace havrel::testing

// Skips the current test where no socket of another user can be made.
#define HAVREL_SKIP_WITHOUT_FOREIGN_SOCKETS()                                                                          \
    do {                                                                                                               \
        if (const char* havrel_foreign_reason = ::havrel::testing::foreign_sockets_unavailable())                      \
            GTEST_SKIP() << "needs a socket of another user: " << havrel_foreign_reason;                               \
    } while (false)
