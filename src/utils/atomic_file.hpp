#pragma once
// Rewrites a file so that a crash or power loss leaves the old or the new content, never a mix: the text is
// written to "<path>.tmp", flushed to the disk, renamed over the target, and the directory entry flushed too.
// An existing target's permission bits are kept. Whatever lies under the temporary name (left by a crash) is
// replaced. A target that is a symbolic link stays one: the file it names is rewritten. Writers of one file in
// this process take turns; other processes writing the same file are not coordinated.

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace pelmox {

Status write_file_atomic(const std::string& path, const std::string& content);
// The same for content given in pieces, written one after the other, so a large file need not be joined first.
// When `abandon` is given and becomes true before the data is flushed, the write stops, the temporary file is
// removed and the target is left as it was (the error then says "abandoned").
Status write_file_atomic(const std::string& path, std::span<const std::string_view> pieces,
                         const std::atomic<bool>* abandon = nullptr);

}  // namespace pelmox
