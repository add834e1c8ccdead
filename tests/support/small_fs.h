// A small file system for a test that fills a disk: a tmpfs of a chosen size on a folder, in
// the test's private mount namespace (support/isolation.h), which the test fills up and frees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace havrel::testing {

class SmallFileSystem {
public:
    // Mounts a tmpfs of `bytes` (mode 0700, the caller's own) on `folder`, which must exist;
    // what the folder held is hidden until the mount ends. As root the mount is made in the
    // test's private mount namespace; any other user first enters a user and mount namespace
    // of its own below that one (mapping its own user and group), which needs the process to
    // have one thread, and drops the capabilities that gave it again. The programs the test
    // starts afterwards see the same mount. It ends with the object, else with the process.
    static Result<std::unique_ptr<SmallFileSystem>> mount(const std::filesystem::path& folder, std::size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Fills the file system with one file until no byte more fits (ENOSPC).
    Result<void> fill();
    // Removes that file: the space is there again.
    void free_space();

private:
    explicit SmallFileSystem(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }

    std::filesystem::path m_folder;
};

} // namespace havrel::testing
