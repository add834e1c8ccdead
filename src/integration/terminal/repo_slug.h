// The owner/repository slug of a folder's git remote, looked up once per folder.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/program_runner.h"

namespace havrel {

// The owner/repository slug of a git remote text: ".git" dropped, then the last two
// components with the separator (':' or '/') found between them; none without a
// usable separator.
std::optional<std::string> repo_slug_from_remote(std::string_view remote);

// `RepoSlugCache`: repository folder to slug, none recording a failed lookup.
// Entries are never removed.
class RepoSlugCache {
public:
    bool contains(std::string_view folder) const;
    // Present with none for a failed lookup; absent when never looked up.
    std::optional<std::optional<std::string>> slug(std::string_view folder) const;
    void insert(std::string folder, std::optional<std::string> slug);

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::optional<std::string>> m_slugs;
};

// `resolve_repo_slug`: runs `git -C <folder> remote get-url origin` (git found over
// the absolute PATH entries only) and records the slug or none; nothing for an empty
// or already known folder. Body of a detached thread.
void resolve_repo_slug(RepoSlugCache& cache, ProgramRunner& runner, std::string_view folder);

inline constexpr std::chrono::seconds repo_lookup_timeout { 10 };

} // namespace havrel
