// The walk of the usage scan over a log folder: the sorted walk's files, found with few system calls.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "integration/data_roots.h"

namespace havrel {

// The files that JsonlWalk gives for root, in the same order, with their metadata:
// regular files named "*.jsonl" below root (followed when it is a link), depth first,
// each folder's entries in byte order of their names; links below the root are
// neither followed nor listed; what cannot be read is skipped. Looks names up
// relative to their open folder, and reads metadata only of files named "*.jsonl".
std::vector<JsonlEntry> list_log_files(const std::filesystem::path& root);
// The same files handed to f one by one as the walk meets them.
void walk_log_files(const std::filesystem::path& root, const std::function<void(JsonlEntry&&)>& f);

} // namespace havrel
