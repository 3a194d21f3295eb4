#include "utils/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/time.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelmox-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(AtomicFile, CreatesAndReplacesKeepingPermissions) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(write_file_atomic(path, "first").ok());
  EXPECT_EQ(slurp(path), "first");

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::ofstream(path + ".tmp") << "left over from a crash, much longer than the new text";
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(path, "second").ok());
  EXPECT_EQ(slurp(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AtomicFile, FailureCarriesSystemErrorAndKeepsTarget) {
  auto missing_dir = write_file_atomic(dir_ + "/no/such/dir/f.json", "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.error().message.find("No such file or directory"), std::string::npos)
      << missing_dir.error().message;

  // A directory in the target's place: the rename fails, the temporary file is cleaned up.
  const std::string target = dir_ + "/occupied";
  fs::create_directories(target + "/child");
  auto blocked = write_file_atomic(target, "x");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(fs::is_directory(target + "/child"));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(Time, NowAndLocalDate) {
  EXPECT_GT(unix_now_secs(), 1600000000u);
  std::string date = local_date();
  ASSERT_EQ(date.size(), 10u) << date;
  for (std::size_t i = 0; i < date.size(); ++i) {
    if (i == 4 || i == 7)
      EXPECT_EQ(date[i], '-') << date;
    else
      EXPECT_TRUE(date[i] >= '0' && date[i] <= '9') << date;
  }
}

TEST_F(AtomicFile, PiecesAreWrittenInOrderAndAnAbandonedWriteLeavesTheTarget) {
  const std::string path = dir_ + "/state.json";
  const std::string big(3 << 20, 'x');  // spans several slices
  const std::string_view pieces[] = {"{", big, "}"};
  ASSERT_TRUE(write_file_atomic(path, pieces).ok());
  EXPECT_EQ(slurp(path), "{" + big + "}");

  const std::atomic<bool> give_up{true};
  const std::string_view other[] = {"new"};
  const Status st = write_file_atomic(path, other, &give_up);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "abandoned");
  EXPECT_EQ(slurp(path), "{" + big + "}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Two writers of one file in the same process (a settings write-back from two tabs at once) share the one
// temporary name: each must still publish a whole text of its own, never one spliced from both.
TEST_F(AtomicFile, ConcurrentWritersOfOneFileNeverPublishAMix) {
  const std::string path = dir_ + "/config.toml";
  std::vector<std::string> texts;
  for (char c : std::string("abcdefgh")) texts.push_back(std::string(std::size_t(1) << 16, c) + "\n");
  std::vector<std::thread> writers;
  std::vector<int> failed(texts.size(), 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 40; ++round) failed[i] += write_file_atomic(path, texts[i]).ok() ? 0 : 1;
    });
  }
  for (auto& t : writers) t.join();
  const std::set<std::string> wanted(texts.begin(), texts.end());
  EXPECT_TRUE(wanted.count(slurp(path))) << "the file is a mix of several writes";
  EXPECT_EQ(failed, std::vector<int>(texts.size(), 0));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Whatever a crash or another program left under the temporary name is replaced, never written through: a
// symbolic link there must not redirect the write.
TEST_F(AtomicFile, WhateverSitsAtTheTemporaryNameIsReplaced) {
  const std::string path = dir_ + "/.pelmox_tasks.json";
  const std::string elsewhere = dir_ + "/elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, path + ".tmp");
  ASSERT_TRUE(write_file_atomic(path, "state").ok());
  EXPECT_EQ(slurp(path), "state");
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
}

// A configuration kept as a symbolic link into the user's dotfiles stays a link: the file it points to is
// rewritten (keeping its mode), not the link replaced by a copy.
TEST_F(AtomicFile, ASymbolicLinkTargetStaysALink) {
  fs::create_directories(dir_ + "/dotfiles");
  const std::string real = dir_ + "/dotfiles/config.toml";
  std::ofstream(real) << "old = 1\n";
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const std::string link = dir_ + "/config.toml";
  fs::create_symlink("dotfiles/config.toml", link);
  ASSERT_TRUE(write_file_atomic(link, "new = 2\n").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new = 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(link + ".tmp"));
  EXPECT_FALSE(fs::exists(real + ".tmp"));
}

}  // namespace
}  // namespace pelmox
