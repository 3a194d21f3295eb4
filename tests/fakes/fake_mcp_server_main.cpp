// fake_mcp_server [options]: a small scripted MCP server over standard input and output, for what real servers do
// not do on request. Without options it answers initialize, tools/list and tools/call like a well-behaved server
// with the tools "echo" ({"text": "echo: <message>"}), "mixed" (text "a", an image, text "b") and "env" (the
// value of the variable named by "name").
//
//   --record FILE        append every line received to FILE (flushed at once)
//   --tools JSON         the tools/list "tools" value, verbatim (a nameless entry, awkward names ...)
//   --version V          the protocolVersion it answers initialize with, plus members no client knows
//   --silent             reads everything and answers nothing
//   --log-stdout         before every reply: a plain log line, a notification and a reply to an id nobody asked
//   --exit-at-init       exits as soon as initialize arrives, unanswered
//   --exit-on-call       exits as soon as a tools/call arrives, unanswered
//   --reverse-pairs      holds every first tools/call and answers the pair in reverse order
//   --server-request     before answering tools/list, sends the requests ping (id 2) and roots/list (id "r1")
//                        and a notification, and waits for the answers to both requests
//   --long-line BYTES    answers tools/call with a line of BYTES bytes first (no line feed until its end)
//   --bad-utf8           answers tools/call with a line that is not UTF-8 first
//   --ignore-term        ignores SIGTERM
//   --pidfile FILE       writes its own pid to FILE once it runs
//   --grandchild FILE    starts `sleep 1000` in its own process group and writes that pid to FILE

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct Options {
  std::string record;
  json tools;
  std::string version = "2024-11-05";
  bool silent = false, log_stdout = false, exit_at_init = false, exit_on_call = false, reverse_pairs = false,
       server_request = false, bad_utf8 = false;
  long long long_line = 0;
};

void send(const json& message) { std::cout << message.dump() << "\n" << std::flush; }

json default_tools() {
  return json::array({
      {{"name", "echo"},
       {"description", "Echoes the message"},
       {"inputSchema",
        {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}, {"required", {"message"}}}}},
      {{"name", "mixed"}, {"description", "Text, an image, text"}},
      {{"name", "env"}, {"description", "A variable of its environment"}, {"inputSchema", {{"type", "object"}}}},
  });
}

json call_result(const json& params) {
  std::string tool = params.value("name", "");
  json args = params.value("arguments", json::object());
  if (tool == "mixed") {
    return {{"content", json::array({{{"type", "text"}, {"text", "a"}},
                                     {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                     {{"type", "text"}, {"text", "b"}}})}};
  }
  if (tool == "env") {
    const char* v = std::getenv(args.value("name", "").c_str());
    return {{"content", json::array({{{"type", "text"}, {"text", v ? v : "(unset)"}}})}};
  }
  std::string message = args.is_object() && args.contains("message") && args["message"].is_string()
                            ? args["message"].get<std::string>()
                            : args.dump();
  return {{"content", json::array({{{"type", "text"}, {"text", "echo: " + message}}})}, {"isError", false}};
}

void chatter() {
  std::cout << "fake server: a log line on standard output\n";
  send({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
  send({{"jsonrpc", "2.0"}, {"id", 999999}, {"result", {{"stray", true}}}});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.tools = default_tools();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_mcp_server: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--record") o.record = next();
    else if (a == "--tools") o.tools = json::parse(next());
    else if (a == "--version") o.version = next();
    else if (a == "--silent") o.silent = true;
    else if (a == "--log-stdout") o.log_stdout = true;
    else if (a == "--exit-at-init") o.exit_at_init = true;
    else if (a == "--exit-on-call") o.exit_on_call = true;
    else if (a == "--reverse-pairs") o.reverse_pairs = true;
    else if (a == "--server-request") o.server_request = true;
    else if (a == "--long-line") o.long_line = std::stoll(next());
    else if (a == "--bad-utf8") o.bad_utf8 = true;
    else if (a == "--ignore-term") signal(SIGTERM, SIG_IGN);
    else if (a == "--pidfile") std::ofstream(next()) << getpid() << "\n";
    else if (a == "--grandchild") {
      std::string file = next();
      pid_t pid = fork();
      if (pid == 0) {
        execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        _exit(127);
      }
      std::ofstream(file) << pid << "\n";
    } else {
      std::cerr << "fake_mcp_server: unknown option " << a << "\n";
      return 2;
    }
  }

  std::ofstream record;
  if (!o.record.empty()) record.open(o.record, std::ios::app);
  std::vector<json> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (record.is_open()) record << line << "\n" << std::flush;
    if (o.silent) continue;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("method") || !msg.contains("id")) continue;
    std::string method = msg["method"].get<std::string>();
    json id = msg["id"];
    if (method == "initialize" && o.exit_at_init) return 3;
    if (method == "tools/call" && o.exit_on_call) return 4;
    if (o.log_stdout) chatter();
    if (method == "initialize") {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"result",
             {{"protocolVersion", o.version},
              {"capabilities", {{"tools", {{"listChanged", true}}}, {"futureCapability", {{"x", 1}}}}},
              {"serverInfo", {{"name", "fake"}, {"version", "1.0"}}},
              {"somethingNew", json::array({1, 2})}}},
            {"extraTopLevel", true}});
    } else if (method == "tools/list") {
      if (o.server_request) {
        send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
        send({{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", "roots/list"}, {"params", json::object()}});
        send({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}});
        int answered = 0;
        std::string reply;
        while (answered < 2 && std::getline(std::cin, reply)) {
          if (record.is_open()) record << reply << "\n" << std::flush;
          json r = json::parse(reply, nullptr, false);
          if (r.is_object() && !r.contains("method")) ++answered;
        }
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", o.tools}}}});
    } else if (method == "tools/call") {
      if (o.long_line > 0) {
        std::string big(static_cast<std::size_t>(o.long_line), 'x');
        std::cout << big << "\n" << std::flush;
      }
      if (o.bad_utf8) std::cout << "{\"note\":\"\xff\xfe\"}\n" << std::flush;
      json reply{{"jsonrpc", "2.0"}, {"id", id}, {"result", call_result(msg["params"])}};
      if (o.reverse_pairs) {
        held.push_back(reply);
        if (held.size() == 2) {
          send(held[1]);
          send(held[0]);
          held.clear();
        }
      } else {
        send(reply);
      }
    } else if (method == "ping") {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}});
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
