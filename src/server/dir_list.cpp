#include "server/dir_list.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "utils/text.hpp"

namespace pelmox {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kMaxDirEntries = 500;
// A directory with millions of files must not keep a blocking worker for long: the scan stops here.
constexpr std::size_t kMaxDirScan = 100000;

}  // namespace

json list_dirs(const std::optional<std::string>& path) {
  std::vector<std::string> dirs;
  std::error_code ec;
  // On a system with no such roots every probe fails and the list is empty.
  if (!path || is_blank(*path)) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string root = std::string(1, letter) + ":\\";
      if (fs::is_directory(root, ec)) dirs.push_back(std::move(root));
    }
    return json{{"type", "dir_list"}, {"path", ""}, {"dirs", std::move(dirs)}};
  }
  // When the directory cannot be opened, ec is set and the loop never runs, so the reply carries
  // an empty list.
  fs::directory_iterator it(fs::path(std::string(trim(*path))), ec);
  std::size_t scanned = 0;
  // `scanned` counts files as well as directories, so a directory full of files still ends the
  // scan at kMaxDirScan.
  for (; !ec && it != fs::directory_iterator() && dirs.size() < kMaxDirEntries && scanned < kMaxDirScan;
       it.increment(ec), ++scanned) {
    std::error_code entry_ec;
    // is_directory follows links. An entry whose type cannot be read counts as not a directory.
    if (it->is_directory(entry_ec)) dirs.push_back(lossy_utf8(it->path().filename().string()));
  }
  std::sort(dirs.begin(), dirs.end());
  // The path is echoed exactly as given, untrimmed.
  return json{{"type", "dir_list"}, {"path", *path}, {"dirs", std::move(dirs)}};
}

}  // namespace pelmox
