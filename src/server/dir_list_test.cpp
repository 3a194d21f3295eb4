/*
 * Builds a temporary tree: four directories, a file, a link to a directory and a link to the file.
 * It checks the sorting, trimming, link handling and the empty list for a missing path.
 */
#include "server/dir_list.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace pelmox {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(DirList, SortedSubdirectoriesLinksFollowedUnreadableEmpty) {
  std::string tmpl = (fs::temp_directory_path() / "pelmox-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  for (const char* d : {"b", "a", "Z", "é"}) fs::create_directory(dir / d);
  std::ofstream(dir / "file.txt") << "x";
  fs::create_directory_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "file.txt", dir / "filelink");

  // The trailing spaces are trimmed for the lookup but echoed back in "path".
  json listed = list_dirs(dir.string() + "  ");
  EXPECT_EQ(listed["type"], "dir_list");
  EXPECT_EQ(listed["path"], dir.string() + "  ");
  // Byte order puts uppercase "Z" before the lowercase names and the multibyte "é" last. "link"
  // counts because it points to a directory; "filelink" does not.
  EXPECT_EQ(listed["dirs"], json::array({"Z", "a", "b", "link", "é"}));

  json missing = list_dirs((dir / "missing").string());
  EXPECT_EQ(missing["dirs"], json::array());
  // Only the shape is checked here, because which drive roots exist depends on the host.
  for (const std::optional<std::string>& roots : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    json r = list_dirs(roots);
    EXPECT_EQ(r["path"], "");
    EXPECT_TRUE(r["dirs"].is_array());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmox
