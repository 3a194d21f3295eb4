#pragma once
// A stand-in for the Tovira knowledge-base service over real HTTP on a local port, speaking its JSON API.
//
// Routes (a small built-in library answers them until a test scripts something else):
//   GET  /api/v1/stats                    counts of documents, chunks, categories and domains
//   GET  /api/v1/domains                  {"domains": [...]}
//   GET  /api/v1/categories/tree          {"tree": [...]} (nested "children", with "doc_count")
//   GET  /api/v1/documents                {"items": [...], "total": n}; category_id, domain_id, q (substring of
//                                         title or content), limit (default 20), offset
//   GET  /api/v1/documents/<id>           one document, or 404 {"detail": "document not found"}
//   POST /api/v1/search                   {"hits": [...], "context": null}; body {query, top_k, expand_graph}
//   POST /api/v1/ask                      {"answer": "...", "sources": [...]}; body {query, top_k}
//   GET  /_requests                       the recorded requests as a JSON array (not itself recorded)
//   anything else                         404 {"detail": "Not Found"}
// Every request but GET /_requests is recorded before it is answered. When the fake was given an API key, a
// request without "Authorization: Bearer <key>" gets 401 (after being recorded).
//
// Scripted replies: per route ("POST /api/v1/search", or a path ending in "*" for a prefix), a queue of replies
// served in order, each `repeat` times; an exhausted queue falls back to the library again. A scripted reply may
// wait first (the wait does not hold up other requests), answer any status with any body and content type, or
// hang until the client gives up.
//
// The server runs on its own thread with its own io_context, so a test can start it in process.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmox::fake {

struct ToviraReply {
  int status = 200;
  std::string body;                                 // sent as it is
  std::string content_type = "application/json";   // e.g. "text/plain; charset=gbk"
  int delay_ms = 0;                                 // wait before answering
  bool hang = false;                                // never answer; the connection stays open
  int repeat = 1;                                   // served this many times (at least once)
};

struct ToviraRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // target before "?"
  std::string query;   // target after "?" ("" when none)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  nlohmann::json body_json() const;  // the body parsed, or a discarded value
  std::optional<std::string> header(const std::string& lower_name) const;
};

class FakeTovira {
 public:
  FakeTovira();
  ~FakeTovira();  // stops
  FakeTovira(const FakeTovira&) = delete;
  FakeTovira& operator=(const FakeTovira&) = delete;

  // Binds and starts serving; the bound port, or 0 when binding failed (see last_error()).
  unsigned short start(unsigned short port = 0, std::string host = "127.0.0.1");
  void stop();  // closes every connection, abandons waits; start() may follow

  // Replaces the queue of the route "METHOD /path" (a path ending in "*" matches every path it begins with).
  void script(const std::string& route, std::vector<ToviraReply> replies);
  void clear_scripts();
  // Requests must carry "Authorization: Bearer <key>"; empty: anything goes (the default).
  void require_key(std::string key);
  // Every answer of the library waits this long first (scripted replies keep their own delay).
  void set_library_delay_ms(int ms);

  std::vector<ToviraRequest> requests() const;  // in arrival order
  void clear_requests();
  std::size_t request_count() const;

  unsigned short port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string last_error() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The library's answer to one request (what the fake sends when nothing is scripted), for tests that want to
// state expectations in terms of it.
ToviraReply tovira_library_reply(const ToviraRequest& request);

// A scripted-reply file of the standalone program: {"<route>": [reply, ...], ...}, each reply an object with the
// members of ToviraReply ("body" may be any JSON value: a non-string is sent as its JSON text). Unknown members
// are rejected. Nullopt and `error` set on a malformed script.
std::optional<std::map<std::string, std::vector<ToviraReply>>> parse_tovira_script(const nlohmann::json& j,
                                                                                   std::string& error);

}  // namespace pelmox::fake
