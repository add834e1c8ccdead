// The planning files: projects.toml and the plan files, read by line scanners.
#include "fuzz_support.h"
#include "integration/planning/planning.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    for (const auto& table : parse_projects_toml(text)) {
        ProjectEntry entry = project_entry(table);
        (void)normalize_path(entry.path, std::filesystem::path("/home/user"));
        (void)folder_within("/home/user/project", entry.path);
    }
    (void)parse_plan_file(text);
    (void)parse_array_items(text);
    return 0;
}
