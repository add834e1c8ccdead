// The git remote lookup and its cache.
#include "integration/terminal/repo_slug.h"

#include "common/unicode.h"

namespace havrel {

std::optional<std::string> repo_slug_from_remote(std::string_view u)
{
    if (u.empty())
        return std::nullopt;
    // Only a trailing ".git" is dropped: "git@host:owner/repo.git" becomes "git@host:owner/repo",
    // and a bare ".git" becomes empty, which then has no separator.
    if (u.size() >= 4 && u.ends_with(".git"))
        u.remove_suffix(4);
    auto last = u.find_last_of(":/");
    if (last == std::string_view::npos)
        return std::nullopt;
    // A separator at index 0, as in "/repo", leaves no owner to take.
    if (last == 0)
        return std::nullopt;
    auto earlier = u.find_last_of(":/", last - 1);
    // With a single separator, as in "owner/repo", the whole text is the slug.
    if (earlier == std::string_view::npos)
        return std::string(u);
    if (last - earlier < 2)
        return std::nullopt;
    return std::string(u.substr(earlier + 1));
}

bool RepoSlugCache::contains(std::string_view folder) const
{
    std::lock_guard lock(m_mutex);
    return m_slugs.contains(std::string(folder));
}

std::optional<std::optional<std::string>> RepoSlugCache::slug(std::string_view folder) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_slugs.find(std::string(folder));
    if (found == m_slugs.end())
        return std::nullopt;
    return found->second;
}

void RepoSlugCache::insert(std::string folder, std::optional<std::string> slug)
{
    std::lock_guard lock(m_mutex);
    m_slugs.insert_or_assign(std::move(folder), std::move(slug));
}

void resolve_repo_slug(RepoSlugCache& cache, ProgramRunner& runner, std::string_view folder)
{
    // Failed lookups are cached as none too, so a folder that has been looked up is not run
    // through git again here.
    if (folder.empty() || cache.contains(folder))
        return;
    Command command;
    command.program = "git";
    command.args = { "-C", path_operand(folder), "remote", "get-url", "origin" };
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = repo_lookup_timeout;
    std::optional<std::string> slug;
    auto result = runner.run(command);
    // A launch error, a timeout or a non-zero exit all record none; the output is decoded with
    // replacement characters and trimmed before parsing.
    if (result.ok() && !result.value().timed_out && result.value().status.success())
        slug = repo_slug_from_remote(trim_unicode_whitespace(utf8_replacing(result.value().out)));
    cache.insert(std::string(folder), std::move(slug));
}

} // namespace havrel
