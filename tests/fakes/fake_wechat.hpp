#pragma once
// A stand-in for the WeChat Work server API over real HTTP on a local port, speaking its JSON:
//
//   GET  <prefix>/gettoken?corpid=..&corpsecret=..    {"errcode":0,"errmsg":"ok","access_token":..,"expires_in":7200}
//   POST <prefix>/message/send?access_token=..        {"errcode":0,"errmsg":"ok",...}
//   GET  /_requests                                  the recorded requests as JSON (not itself recorded)
//   anything else                                    404 {"errcode":404,"errmsg":"not found"}
//
// The prefix is "/cgi-bin" as on the platform. Without a script the API behaves as the platform does: a wrong
// corpid answers 40013, a wrong secret 40001; a send needs a token this server issued (40014 otherwise, 42001
// once expire_tokens() has run), a JSON body with "touser", "msgtype" "text", "agentid" and "text.content"
// (44004 "empty content" when the content is empty; 40008 for another shape). Scripted answers replace the next
// answers of one endpoint, in order, whatever the request held.
//
// The server runs on its own thread; all members are thread-safe.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmox::fake {

struct WeChatAnswer {
  int errcode = 0;
  std::string errmsg = "ok";
  std::optional<std::string> raw_body;  // sent verbatim instead of the JSON answer (garbage, truncated JSON)
  int status = 200;
  int delay_ms = 0;
  // Token answers: the issued token's lifetime; none leaves "expires_in" out of the answer.
  std::optional<long long> expires_in = 7200;
};

struct WeChatRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;  // percent-decoded; a repeated key keeps its last value
  std::string content_type;
  std::string body;
};

// A text message the API accepted.
struct WeChatDelivered {
  std::string touser;
  long long agentid = 0;
  std::string content;
};

class FakeWeChat {
 public:
  FakeWeChat(std::string corp_id = "wwcorp", std::string secret = "corp-secret");
  ~FakeWeChat();  // stops
  FakeWeChat(const FakeWeChat&) = delete;
  FakeWeChat& operator=(const FakeWeChat&) = delete;

  // The bound port, or 0 when binding failed (last_error() says why).
  unsigned short start(unsigned short port = 0, std::string host = "127.0.0.1");
  void stop();

  void script_token(std::vector<WeChatAnswer> answers);  // appended to the gettoken queue
  void script_send(std::vector<WeChatAnswer> answers);   // appended to the message/send queue
  void set_token_lifetime(std::optional<long long> expires_in);  // for unscripted token answers
  // Every token issued so far answers 42001 from now on.
  void expire_tokens();

  std::vector<WeChatRequest> requests() const;
  std::vector<WeChatDelivered> delivered() const;
  std::size_t token_requests() const;
  std::string api_base() const;  // "http://127.0.0.1:<port>/cgi-bin"
  unsigned short port() const;
  std::string last_error() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The JSON script of the standalone program: {"token": [answer...], "send": [answer...], "token_lifetime": n}
// with answers {"errcode", "errmsg", "raw_body", "status", "delay_ms", "expires_in" (null: left out)}.
// Unknown members are refused. False, with `error` set, on a malformed script.
bool apply_wechat_script(FakeWeChat& api, const nlohmann::json& script, std::string& error);

}  // namespace pelmox::fake
