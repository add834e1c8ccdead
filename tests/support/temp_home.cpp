// Throwaway folders for tests.
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace havrel::testing {

// mkdtemp swaps the six trailing X's for a unique suffix and creates the folder in place, so the
// edited pattern string is the returned path. When mkdtemp fails, the throw means no TempDir or
// TempHome is built without its folder.
static std::filesystem::path make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

TempDir::TempDir()
    : m_path(make_temp_dir())
{
}

// Removal errors land in `ec` and are ignored, so a folder that cannot be removed does not fail
// the test during teardown.
TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

TempHome::TempHome()
    : m_path(make_temp_dir())
{
    // Whether HOME existed is kept apart from its value, so the destructor can unset a HOME that
    // was never set rather than set it to an empty string.
    if (const char* old = std::getenv("HOME")) {
        m_had_home = true;
        m_old_home = old;
    }
    setenv("HOME", m_path.c_str(), 1);
}

// HOME is restored before the folder is removed, so HOME no longer names the folder once it is
// gone.
TempHome::~TempHome()
{
    if (m_had_home)
        setenv("HOME", m_old_home.c_str(), 1);
    else
        unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// `relative` is joined below the home folder. create_directories throws if a parent cannot be
// made, and trunc replaces any earlier content of the file.
void TempHome::write(const std::filesystem::path& relative, std::string_view content) const
{
    auto full = m_path / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The whole file is read in binary mode, so the bytes come back as written.
std::string TempHome::read(const std::filesystem::path& relative) const
{
    std::ifstream in(m_path / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace havrel::testing
