#pragma once
// The workspace picker's listing of directories.
//
// Thread-safety: reads the file system only. Blocking: call it on the blocking pool.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pelmox {

// The sub-directories for the workspace picker, as the `dir_list` reply: the drive roots A:\ to Z:\ that exist
// when `path` is absent or blank, else at most 500 sub-directories of `path` (trimmed), links followed, sorted
// by byte order; a directory that cannot be read gives none.
nlohmann::json list_dirs(const std::optional<std::string>& path);

}  // namespace pelmox
