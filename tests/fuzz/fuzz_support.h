// Shared pieces of the libFuzzer targets: property checks and a private scratch folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace havrel::fuzz {

// A property of the code under test that the input broke: reported as a crash,
// so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

inline std::string_view as_text(const uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

// A folder of this process's own, made once and reused by every input, set as
// HOME so that nothing reads or writes the user's files.
inline const std::filesystem::path& scratch_home()
{
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "havrel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            fail("mkdtemp");
        ::setenv("HOME", pattern.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(scratch_home()); });
        return std::filesystem::path(pattern);
    }();
    return home;
}

// Writes the file below the scratch home, creating its folders. Not through the
// atomic writer: its fsync would cost more than the reader under test.
inline std::filesystem::path scratch_file(const std::filesystem::path& relative, std::string_view content)
{
    std::filesystem::path path = scratch_home() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(bool(out.flush()), "scratch write");
    return path;
}

// Whether a parsed document holds a repeated-key marker, which no writer may see.
inline bool holds_repeated_key(const Json& root)
{
    std::vector<const Json*> pending { &root };
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        if (value->is_discarded())
            return true;
        if (value->is_structured()) {
            for (const auto& element : *value)
                pending.push_back(&element);
        }
    }
    return false;
}

} // namespace havrel::fuzz
