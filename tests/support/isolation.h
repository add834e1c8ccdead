// Test programs run in private namespaces: the test main moves the process, before any test
// and any thread starts, into its own mount and network namespaces (inside a user namespace
// unless it runs as root), with an empty tmpfs on /tmp, its own loopback, an empty HOME and
// an empty XDG_RUNTIME_DIR. The hook socket, the HTTP port, the cache files in /tmp and the
// X displays a test uses are then its own, whatever else runs on the machine. An ordinary
// user whose system lends it ids (/etc/subuid and /etc/subgid, with newuidmap and newgidmap
// of the uidmap package) runs as root of that user namespace, with other users mapped, as
// the tests run as root: the tests that act as another user run there too.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace havrel::testing {

// The user the tests take as "another user".
inline constexpr uid_t other_user = 65534;

// Moves the calling process into private namespaces; see above. Folders under /tmp that
// the tests need (the source, the build and the working folder, HAVREL_BIN) are mounted
// back into the private /tmp. Where the system permits no namespaces, the process keeps
// the machine's /tmp and network and only gets a throwaway HOME; shared_host_reason()
// then says why. A test program started by one that is isolated (HAVREL_TEST_ISOLATION
// in its environment) stays in those namespaces. Call once, from main, while the process
// has one thread.
void isolate_test_process();

// Empty inside the private namespaces; otherwise why the process shares the machine's
// /tmp and network with everything else that runs on it.
std::string shared_host_reason();

// Empty when the process may act as other_user (give files away to it, run a child as it):
// it is root, of its user namespace or of the machine, and that user and group are mapped
// there; otherwise why not.
std::string other_user_unavailable();

// Makes `folder` a folder of other_user's with `mode`, as that user would make it (the test must
// be able to act as another user). Call it under ASSERT_NO_FATAL_FAILURE.
void make_other_users_folder(const std::filesystem::path& folder, mode_t mode);

// /tmp/havrel-<uid>, where the runtime folder used to fall back to without XDG_RUNTIME_DIR.
std::filesystem::path old_tmp_runtime_folder();

// Takes `path` in /tmp as another user would before this user's programs start: a folder of theirs
// that anyone may write to; where the test cannot act as another user, a file, which this user
// cannot remove from the sticky /tmp either. Whatever stood there is removed first. Call it under
// ASSERT_NO_FATAL_FAILURE.
void take_as_another_user(const std::filesystem::path& path);

} // namespace havrel::testing

// Skips the current test, saying why, where it cannot act as another user.
#define HAVREL_SKIP_WITHOUT_OTHER_USER()                                                                               \
    do {                                                                                                               \
        if (auto havrel_other_reason = ::havrel::testing::other_user_unavailable(); !havrel_other_reason.empty())      \
            GTEST_SKIP() << "acts as another user, which it cannot here: " << havrel_other_reason;                     \
    } while (false)

// Skips the current test unless it runs in private namespaces: for tests that bind or
// reach the fixed hook socket, the HTTP port or the fixed files in /tmp, which would
// otherwise collide with an agent running on the same machine.
#define HAVREL_SKIP_ON_SHARED_HOST()                                                                                   \
    do {                                                                                                               \
        if (auto havrel_shared_reason = ::havrel::testing::shared_host_reason(); !havrel_shared_reason.empty())        \
            GTEST_SKIP() << "uses the fixed socket, port and files in /tmp, so it runs only in private "               \
                            "namespaces: "                                                                             \
                         << havrel_shared_reason;                                                                      \
    } while (false)
