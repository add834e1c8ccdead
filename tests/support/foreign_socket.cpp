// A socket made by a child that runs as another user and handed back over a socket pair.
#include "support/foreign_socket.h"

#include <cstring>
#include <string>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace havrel::testing {

// Forks a child that takes on `user`'s ids and makes the socket, then receives that socket's
// descriptor as SCM_RIGHTS data over a socket pair; any failure gives an empty UniqueFd.
UniqueFd tcp_socket_of_user(uid_t user, int family)
{
    if (!other_user_unavailable().empty())
        return {};
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    // `ours` owns the parent's end, so it is closed on every return below.
    UniqueFd ours(pair[0]);
    pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent may have other threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(3);
        int made = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (made < 0)
            ::_exit(2);
        // Aligned for cmsghdr and sized for exactly one descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
        // On a stream socket the descriptor has to travel with at least one byte of ordinary data.
        char byte = 's';
        iovec data { &byte, 1 };
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &made, sizeof made);
        ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 1);
    }
    ::close(pair[1]);
    // A failed fork is checked only after closing pair[1], so the parent's copy of the child's end
    // is closed either way.
    if (child < 0)
        return {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    char byte = 0;
    iovec data { &byte, 1 };
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The parent no longer holds pair[1], so if the child exits without sending, this read sees
    // end of file instead of blocking forever.
    ssize_t received = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
    ::waitpid(child, nullptr, 0);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (received != 1 || !header || header->cmsg_type != SCM_RIGHTS)
        return {};
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return UniqueFd(fd);
}

} // namespace havrel::testing
