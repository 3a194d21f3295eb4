// The web client's files as the real executable serves them: every one marked nosniff, a disk override in web/
// served byte for byte only when it is a regular file lying directly there, and its first use logged once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "support/test_http_client.hpp"

namespace pelmox::test {
namespace {

using test_http::Client;
using test_http::Response;

struct Asset {
  std::string name;
  std::string route;
};
const std::vector<Asset> kAssets = {{"index.html", "/"},         {"style.css", "/style.css"},
                                    {"app.js", "/app.js"},       {"mobile.html", "/mobile"},
                                    {"mobile.js", "/mobile.js"}, {"mobile.css", "/mobile.css"}};

constexpr std::int64_t kAfterBuild = 1788735807 + 100;

void touch_after_build(const std::filesystem::path& p) {
  timespec t[2] = {{kAfterBuild, 0}, {kAfterBuild, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Beside the `Security` suite, whose fixture runs a service of its own for each case (`Security*` runs both).
TEST(SecurityAssets, AssetsAreNoSniffAndOverridesAreExactRegularFilesLoggedOnce) {
  TempDir home, work;
  home.write(".keep", "");
  const unsigned short port = unused_port();
  work.write("config.toml", "[llm]\napi_base = \"http://127.0.0.1:9/v1\"\napi_key = \"sk-test\"\nmodel = "
                             "\"fake-model\"\n[server]\nauto_open_browser = false\nport = " +
                                 std::to_string(port) + "\n");
  ServiceProcess service(work.path(), home.path(), {"PELMOX_LOG=info"});
  ASSERT_TRUE(service.wait_for("  Press Ctrl+C to stop.\n\n")) << service.output();
  Client c(port);

  std::map<std::string, std::string> embedded;
  for (const Asset& a : kAssets) {
    Response r = c.get(a.route);
    ASSERT_EQ(r.status, 200) << a.route;
    EXPECT_FALSE(r.body.empty()) << a.route;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << a.route;
    embedded[a.name] = r.body;
  }
  // The bundles carry the Markdown renderer and the sanitiser inside, with no marker for the service to find.
  for (const char* script : {"app.js", "mobile.js"}) {
    EXPECT_EQ(embedded[script].find("pelmox: the client script follows"), std::string::npos) << script;
  }

  // A symbolic link in web/ (to a file that is newer than the build and would otherwise pass) is not followed.
  work.write("elsewhere/secret.txt", "not for the browser\n");
  touch_after_build(work.path() / "elsewhere/secret.txt");
  std::filesystem::create_directories(work.path() / "web");
  std::filesystem::create_symlink(work.path() / "elsewhere/secret.txt", work.path() / "web/app.js");
  touch_after_build(work.path() / "web/app.js");
  EXPECT_EQ(c.get("/app.js").body, embedded["app.js"]);
  // Nor does a file of that name further down count: only web/ itself is looked at.
  work.write("web/src/style.css", "body{}\n");
  touch_after_build(work.path() / "web/src/style.css");
  EXPECT_EQ(c.get("/style.css").body, embedded["style.css"]);
  std::filesystem::remove(work.path() / "web/app.js");

  // A regular file is served exactly as it lies on disk (bytes no text editor would keep included), still nosniff.
  for (const Asset& a : kAssets) {
    const std::string text = "/* " + a.name + " override */\r\n\xe4\xbd\xa0\xe5\xa5\xbd\t\n\n";
    work.write("web/" + a.name, text);
    touch_after_build(work.path() / "web" / a.name);
    for (int i = 0; i < 3; ++i) {
      Response r = c.get(a.route);
      EXPECT_EQ(r.body, text) << a.route;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << a.route;
    }
  }

  // Each override announced once at info, however often it was served.
  ASSERT_TRUE(service.wait_for("mobile.css from")) << service.output();
  const std::string log = service.output();
  for (const Asset& a : kAssets) {
    EXPECT_EQ(count(log, "serving " + a.name + " from "), 1u) << a.name << "\n" << log;
  }
  EXPECT_EQ(count(log, "secret.txt"), 0u) << log;

  // Deleting the copy brings the built-in file back at once.
  std::filesystem::remove(work.path() / "web/app.js");
  EXPECT_EQ(c.get("/app.js").body, embedded["app.js"]);
}

}  // namespace
}  // namespace pelmox::test
