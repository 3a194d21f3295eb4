#pragma once
// Reading a whole file that comes from outside the program's control (configuration, the task file, the model's
// preferences), bounded so that a file far beyond anything real is refused instead of being pulled into memory.
// It does not wait on a FIFO or a device: only a regular file is read.
//
// Thread-safety: a pure function of the file system. Blocking: call it off the run time's threads.

#include <cstddef>
#include <string>

#include "utils/result.hpp"

namespace pelmox {

// The bytes of the regular file at `path`, or the system's reason ("No such file or directory", "Is a directory",
// "not a regular file", "file is larger than N MiB" when it holds more than `limit` bytes).
Result<std::string> read_file_bounded(const std::string& path, std::size_t limit);

}  // namespace pelmox
