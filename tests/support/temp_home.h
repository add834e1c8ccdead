// A throwaway home folder for a test: HOME points at it while the object lives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace havrel::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path state_dir() const { return m_path / ".havrel"; }

    // Writes a file below the home folder, creating its folders.
    void write(const std::filesystem::path& relative, std::string_view content) const;
    std::string read(const std::filesystem::path& relative) const;

private:
    std::filesystem::path m_path;
    std::string m_old_home;
    bool m_had_home = false;
};

// A fresh empty folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace havrel::testing
