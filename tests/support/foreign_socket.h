// TCP sockets that belong to another user, for tests of the checks on a socket's owner.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "common/unique_fd.h"
#include "support/isolation.h"

namespace havrel::testing {

// A new TCP socket of the family (AF_INET or AF_INET6; not yet bound or connected) made
// by a child process that runs as `user`: the kernel counts it as that user's, whoever
// binds, connects or uses it after. Empty where the process cannot act as another user
// (other_user_unavailable(); tests skip with HAVREL_SKIP_WITHOUT_OTHER_USER()).
UniqueFd tcp_socket_of_user(uid_t user, int family = AF_INET);

} // namespace havrel::testing
