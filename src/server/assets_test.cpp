/*
 * Checks the asset layer: embedded bytes come back unchanged, the asset table and build
 * information are fixed, and a file in a temporary override directory replaces an embedded one
 * only when it is a regular, plainly named, UTF-8 file whose modification time is strictly after
 * the build timestamp. Each test writes a file and then sets its time with set_mtime, so the
 * outcome depends on the stamp and not on when the test ran. serve_asset is driven to completion
 * through run_sync.
 */
#include "server/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/run_sync.hpp"

namespace pelmox {

// Embedded into this test program only, from src/server/testdata (see CMakeLists.txt).
std::span<const EmbeddedFile> embedded_test_files();

namespace {

namespace fs = std::filesystem;

// Sets the access and modification times to the same instant. ASSERT_EQ inside this void helper
// only ends the helper, so a failed utimensat is reported while the caller goes on.
void set_mtime(const fs::path& p, std::int64_t secs, long nsecs = 0) {
  timespec times[2] = {{static_cast<time_t>(secs), nsecs}, {static_cast<time_t>(secs), nsecs}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Each test gets a directory named after the process id. TearDown removes it together with every
// link, FIFO or subdirectory the test made.
class Overrides : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pelmox-assets-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps bytes such as CR LF and invalid UTF-8 unchanged on disk. Writing the same
  // name again replaces the earlier content.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  fs::path dir_;
};

TEST(Embedding, HoldsTheFileBytesExactly) {
  auto files = embedded_test_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "embed_sample.bin");
  // The content of testdata/embed_sample.bin: NUL, 0xFF and a multi-byte character included.
  const std::string expected("embedded \xe2\x9c\x93\x00\x01\xff end\n", 20);
  EXPECT_EQ(files[0].bytes, expected);
  EXPECT_EQ(find_embedded(files, "embed_sample.bin"), &files[0]);
  EXPECT_EQ(find_embedded(files, "app.js"), nullptr);
}

// Index 0 and index 3 are the two pages, and index 2 is a script. The expected JSON lists its keys
// in sorted order.
TEST(Assets, TableAndBuildInformation) {
  auto assets = web_assets();
  ASSERT_EQ(assets.size(), 6u);
  EXPECT_EQ(assets[0].route, "/");
  EXPECT_EQ(assets[0].name, "index.html");
  EXPECT_EQ(assets[3].route, "/mobile");
  EXPECT_EQ(assets[3].name, "mobile.html");
  EXPECT_EQ(assets[2].content_type, "application/javascript; charset=utf-8");
  EXPECT_EQ(build_info().dump(), R"({"build":"77","git":"","version":"1.0.1"})");
}

// All cases compare against the same build second. One second later is served, and so is one
// nanosecond later within that second. The exact second and anything earlier are refused. Invalid
// UTF-8, a zero timestamp and a timestamp containing a letter refuse even a clearly newer file.
TEST_F(Overrides, ANewerFileTakesThePlaceOfTheEmbeddedOne) {
  const std::int64_t build = 1788735807;
  struct Case {
    std::string label;
    std::string text;
    std::int64_t secs;
    long nsecs;
    std::string timestamp;
    bool served;
  };
  const std::vector<Case> cases = {
      {"newer", "new", build + 1, 0, "1788735807", true},
      {"a fraction newer", "frac", build, 1, "1788735807", true},
      {"same second", "same", build, 0, "1788735807", false},
      {"older", "old", build - 1, 0, "1788735807", false},
      {"not UTF-8", "\xff\xfe", build + 10, 0, "1788735807", false},
      {"build time zero", "zero", build + 10, 0, "0", false},
      {"build time not digits", "nd", build + 10, 0, "17887x", false},
  };
  for (const auto& c : cases) {
    write("a.js", c.text);
    set_mtime(dir_ / "a.js", c.secs, c.nsecs);
    auto got = read_override(dir_, "a.js", c.timestamp);
    EXPECT_EQ(got.has_value(), c.served) << c.label;
    if (c.served) { EXPECT_EQ(*got, c.text) << c.label; }
  }
  // A missing file cannot be opened. A directory with a newer time opens but fails the
  // regular-file test on its descriptor.
  EXPECT_FALSE(read_override(dir_, "missing.js", kBuildTimestamp));
  fs::create_directories(dir_ / "dir.js");
  set_mtime(dir_ / "dir.js", build + 5);
  EXPECT_FALSE(read_override(dir_, "dir.js", kBuildTimestamp));
}

// One AssetSource follows a single file: first embedded, then overridden, then embedded again once
// the copy is removed. Nothing is kept between calls.
TEST_F(Overrides, ServingFollowsTheFileWithoutRestart) {
  AssetSource source{embedded_test_files(), dir_, kBuildTimestamp};
  const std::string embedded(embedded_test_files()[0].bytes);
  auto serve = [&](const std::string& name) {
    return run_sync(serve_asset(source, name, "text/plain; charset=utf-8"));
  };

  HttpReply plain = serve("embed_sample.bin");
  EXPECT_EQ(plain.status, http::status::ok);
  EXPECT_EQ(plain.payload(), embedded);
  EXPECT_TRUE(plain.static_body.has_value());  // sent from the program image, not copied
  EXPECT_EQ(plain.headers[http::field::cache_control], "no-store");
  EXPECT_EQ(plain.headers[http::field::content_type], "text/plain; charset=utf-8");

  write("embed_sample.bin", "edited");
  set_mtime(dir_ / "embed_sample.bin", 1788735807 + 60);
  HttpReply edited = serve("embed_sample.bin");
  EXPECT_EQ(edited.payload(), "edited");
  EXPECT_EQ(edited.headers[http::field::cache_control], "no-store");

  fs::remove(dir_ / "embed_sample.bin");
  EXPECT_EQ(serve("embed_sample.bin").payload(), embedded);

  // Only embedded names are served, even when web/ has a newer file of that name.
  write("app.js", "x");
  set_mtime(dir_ / "app.js", 1788735807 + 60);
  HttpReply missing = serve("app.js");
  EXPECT_EQ(missing.status, http::status::not_found);
  EXPECT_EQ(missing.body, "not found");
}

// An override is the whole file: whatever the build put into the embedded script is not put in front of it.
TEST_F(Overrides, AnOverrideIsServedByteForByte) {
  // The embedded app.js holds other text. The reply must equal the written file exactly, CR LF
  // included, and not the two texts joined.
  const EmbeddedFile files[] = {{"app.js", "LIBS;\nBUNDLED APP"}, {"mobile.css", "css"}};
  AssetSource source{files, dir_, kBuildTimestamp};
  const std::string edited = "/* edited */\n(function(){ \xe4\xbd\xa0\xe5\xa5\xbd; })();\r\n\n";
  for (const char* name : {"app.js", "mobile.css"}) {
    write(name, edited);
    set_mtime(dir_ / name, 1788735807 + 60);
    HttpReply r = run_sync(serve_asset(source, name, "application/javascript"));
    EXPECT_EQ(r.payload(), edited) << name;
    // An empty static_body shows that the reply was read from disk into body for this request.
    EXPECT_FALSE(r.static_body.has_value()) << name;
  }
}

// Only a regular file directly in the override directory counts: a symbolic link (to a file that would pass every
// other test) or a FIFO is not served, and the embedded file is.
TEST_F(Overrides, OnlyARegularFileOverrides) {
  const EmbeddedFile files[] = {{"app.js", "embedded"}, {"style.css", "embedded css"}};
  AssetSource source{files, dir_, kBuildTimestamp};
  const fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "not for the browser";
  set_mtime(outside / "secret.txt", 1788735807 + 60);
  // The link's target is newer and is valid text, so only the refusal to follow links keeps it
  // out. lstat sees the link itself, and open with O_NOFOLLOW fails.
  fs::create_symlink(outside / "secret.txt", dir_ / "app.js");
  EXPECT_FALSE(override_is_newer(dir_, "app.js", kBuildTimestamp));
  EXPECT_FALSE(read_override(dir_, "app.js", kBuildTimestamp));
  EXPECT_EQ(run_sync(serve_asset(source, "app.js", "application/javascript")).payload(), "embedded");

  ASSERT_EQ(::mkfifo((dir_ / "style.css").c_str(), 0600), 0);
  set_mtime(dir_ / "style.css", 1788735807 + 60);
  EXPECT_FALSE(read_override(dir_, "style.css", kBuildTimestamp));  // returns at once: never opened for a writer
  EXPECT_EQ(run_sync(serve_asset(source, "style.css", "text/css")).payload(), "embedded css");

  // Names that would leave the directory are refused before any file is looked at.
  std::ofstream(dir_ / "inner.js") << "x";
  set_mtime(dir_ / "inner.js", 1788735807 + 60);
  // The file exists and would pass every other test. plain_name refuses the name because it
  // contains a slash, while the same file under its plain name is served.
  EXPECT_FALSE(read_override(outside, "../inner.js", kBuildTimestamp));
  EXPECT_TRUE(read_override(dir_, "inner.js", kBuildTimestamp));
}

// The header is set before the override is checked, so embedded and disk replies carry it whatever
// their type.
TEST_F(Overrides, EveryAssetIsMarkedNoSniff) {
  AssetSource source{embedded_test_files(), dir_, kBuildTimestamp};
  for (const char* type : {"text/html; charset=utf-8", "text/css; charset=utf-8", "application/javascript"}) {
    HttpReply r = run_sync(serve_asset(source, "embed_sample.bin", type));
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << type;
  }
  write("embed_sample.bin", "edited");
  set_mtime(dir_ / "embed_sample.bin", 1788735807 + 60);
  HttpReply edited = run_sync(serve_asset(source, "embed_sample.bin", "text/plain"));
  EXPECT_EQ(edited.payload(), "edited");
  EXPECT_EQ(edited.headers["X-Content-Type-Options"], "nosniff");
}

// The pages carry the policy that keeps smuggled markup from running; scripts and styles need none.
TEST_F(Overrides, PagesCarryTheContentSecurityPolicy) {
  // Only a content type starting with text/html gets the policy.
  AssetSource source{embedded_test_files(), dir_, kBuildTimestamp};
  HttpReply page = run_sync(serve_asset(source, "embed_sample.bin", "text/html; charset=utf-8"));
  EXPECT_EQ(page.headers["Content-Security-Policy"], kPageCsp);
  HttpReply script = run_sync(serve_asset(source, "embed_sample.bin", "application/javascript; charset=utf-8"));
  EXPECT_EQ(script.headers.count("Content-Security-Policy"), 0u);
}

}  // namespace
}  // namespace pelmox
