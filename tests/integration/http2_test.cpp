// The real executable answers HTTP/2 on its one port (curl with prior knowledge and through the h2c upgrade)
// exactly as it answers HTTP/1.1.

#include <gtest/gtest.h>

#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "support/test_http_client.hpp"

namespace pelmox::test {
namespace {

using test_http::Client;
using test_http::Response;

// For each path the service's answer over HTTP/1.1 sets the expectation, and curl must then get
// the same status, content type and body over HTTP/2 in both of its modes; "-w" makes curl print
// only "200 2 " plus the HTTP/1.1 content type when all agree.
TEST(Http2Service, PagesAndApiAnswerAlikeOverHttp2) {
  TempDir home, work;
  home.write(".keep", "");
  const unsigned short port = unused_port();
  work.write("config.toml",
             "[llm]\napi_base = \"http://127.0.0.1:9/v1\"\napi_key = \"sk-test\"\nmodel = "
             "\"fake-model\"\n[server]\nauto_open_browser = false\nport = " +
                 std::to_string(port) + "\n");
  ServiceProcess service(work.path(), home.path());
  // Requests start only once the service has printed its stop hint, so the port is not asked
  // before the service reports itself ready.
  ASSERT_TRUE(service.wait_for("  Press Ctrl+C to stop.\n\n")) << service.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string path : {"/", "/app.js", "/api/build", "/api/auth-status"}) {
    Client c(port);
    Response one = c.get(path);
    ASSERT_EQ(one.status, 200) << path;
    for (const char* mode : {"--http2-prior-knowledge", "--http2"}) {
      // The body file is emptied before each curl run, so a run that writes nothing cannot be
      // compared against the previous path's body.
      work.write("body", "");
      ChildSpec spec;
      spec.args = {"-sS",        mode,
                   "--max-time", "30",
                   "-o",         (work.path() / "body").string(),
                   "-w",         "%{http_code} %{http_version} %{content_type}",
                   base + path};
      spec.env_unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
      ChildResult two = run_child("/usr/bin/curl", spec);
      // run_child reports -1 when curl was killed at its limit, and curl's own exit code
      // otherwise; its standard error explains a non-zero exit.
      ASSERT_EQ(two.status, 0) << path << " " << mode << ": " << two.err;
      EXPECT_EQ(two.out, "200 2 " + one.header("content-type")) << path << " " << mode;
      EXPECT_EQ(work.read("body"), one.body) << path << " " << mode;
    }
  }
}

}  // namespace
}  // namespace pelmox::test
