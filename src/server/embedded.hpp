#pragma once
// Files compiled into the executable (see embed.cmake): the web client, and in the test program a sample file.
// The bytes live in the program image for the life of the process. Thread-safety: read-only data.

#include <cstddef>
#include <span>
#include <string_view>

namespace pelmox {

struct EmbeddedFile {
  std::string_view name;   // base name, e.g. "app.js"
  std::string_view bytes;  // exactly the file's content
};

// Those of web/'s six client files that existed when the program was built.
std::span<const EmbeddedFile> embedded_web_client();

// The entry named `name`, or nullptr.
inline const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace pelmox
