// fake_wechat [--host 127.0.0.1] [--port N] [--corp-id ID] [--secret S] [--script FILE.json]
// Serves a stand-in WeChat Work message API (see fakes/fake_wechat.hpp) until SIGTERM or SIGINT; point
// [wechat_work].api_base at the address it prints. GET /_requests lists what it received.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/fake_wechat.hpp"
#include "fakes/serve_until_signal.hpp"

namespace {

constexpr const char* kUsage =
    "usage: fake_wechat [--host 127.0.0.1] [--port N] [--corp-id ID] [--secret S] [--script FILE.json]\n";

// Prints the message and the usage to stderr; status 2 marks a bad command line, as it does a bad
// script below.
int usage_error(const std::string& message) {
  std::cerr << "fake_wechat: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", corp_id = "wwcorp", secret = "corp-secret", script_file;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument into `out` and moves `i` past it; false, leaving `out` as it was,
    // when the flag is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      if (!value(host)) return usage_error("--host needs a value");
    } else if (arg == "--port") {
      char* end = nullptr;
      // Parsing stops at the first character that is not a digit, so "80x" leaves `end` at 'x' and
      // is refused, as are an empty value and anything outside 0 to 65535; 0 lets start() pick a
      // free port.
      if (!value(v) || v.empty() || (port = std::strtol(v.c_str(), &end, 10), *end != '\0') || port < 0 || port > 65535)
        return usage_error("--port needs a number from 0 to 65535");
    } else if (arg == "--corp-id") {
      if (!value(corp_id)) return usage_error("--corp-id needs a value");
    } else if (arg == "--secret") {
      if (!value(secret)) return usage_error("--secret needs a value");
    } else if (arg == "--script") {
      if (!value(script_file)) return usage_error("--script needs a file");
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }

  pelmox::fake::FakeWeChat api(corp_id, secret);
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    if (!in) return usage_error("cannot read script " + script_file);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions: text that is not JSON gives a discarded value instead of
    // throwing.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    std::string error;
    if (j.is_discarded()) error = "not valid JSON";
    // The bool result goes unused; a malformed script shows up through `error`.
    if (error.empty()) pelmox::fake::apply_wechat_script(api, j, error);
    if (!error.empty()) {
      std::cerr << "fake_wechat: script " << script_file << ": " << error << "\n";
      return 2;
    }
  }

  // The cast keeps the value, since `port` was checked to lie within 0 to 65535; the lambda
  // supplies the address that is printed once the server listens.
  return pelmox::fake::serve_until_signal("fake_wechat", api, static_cast<unsigned short>(port), host,
                                          [&] { return api.api_base(); });
}
