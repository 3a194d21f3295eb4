/*
 * Turns one text frame from the web client into a ClientMessage. A SAX pass keeps only the
 * top-level members: scalars with their values, string text only at depth 1, and containers just
 * by kind. Fields then looks members up by key with type checks. The `type` string picks a decoder
 * from kDecoders by exact comparison, and that decoder reads its members in order and returns the
 * first error it meets.
 */
#include "server/client_message.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace pelmox {

namespace {

using json = nlohmann::json;

// Decoder descriptions may quote the offending input; the reply quotes no more than this of it.
constexpr std::size_t kMaxErrorDescription = 300;

// ---------------------------------------------------------------------------------------------------------------
// Decoding

// A top-level member as far as decoding needs it: scalars with their value, containers only by kind.
struct Member {
  // Here b is meaningful only for boolean and s only for a string met at depth 1. Numbers keep no
  // value because no decoder reads one.
  enum Kind { null, boolean, string, number, array, object } kind = null;
  bool b = false;
  std::string s;
};

// The phrases carry their article because they are spliced into "invalid type: …" errors. The
// return after the switch covers a value outside the enum.
const char* kind_name(Member::Kind k) {
  switch (k) {
    case Member::null: return "null";
    case Member::boolean: return "a boolean";
    case Member::string: return "a string";
    case Member::number: return "a number";
    case Member::array: return "an array";
    case Member::object: return "an object";
  }
  return "a value";
}

// Keeps the members of the top-level object and skips everything nested below them, so an unknown member
// holding a huge structure builds nothing.
class TopLevelMembers : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, Member> members;  // a repeated key keeps its last value
  bool top_is_object = false;
  // This holds the kind of the whole document's value and is used only to word the not-an-object
  // error.
  std::optional<Member::Kind> top_kind;
  std::string error;

  bool null() override { return put(Member{Member::null}); }
  bool boolean(bool v) override { return put(Member{Member::boolean, v, {}}); }
  bool number_integer(number_integer_t) override { return put(Member{Member::number}); }
  bool number_unsigned(number_unsigned_t) override { return put(Member{Member::number}); }
  bool number_float(number_float_t, const string_t&) override { return put(Member{Member::number}); }
  // Only a top-level member's string keeps its text. Deeper strings, and a bare top-level string,
  // are recorded by kind alone.
  bool string(string_t& v) override {
    if (depth_ == 1) return put(Member{Member::string, false, std::move(v)});
    return put(Member{Member::string});
  }
  // Binary values are reported as an array.
  bool binary(binary_t&) override { return put(Member{Member::array}); }
  // The object is put before depth_ rises, so it is recorded at the level where it sits: at depth
  // 0 it sets top_kind, at depth 1 it becomes the member's value. Its contents then fall at depth
  // 2 or more and are dropped. For {"a":{"b":1}}, members holds only "a" as an object.
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    put(Member{Member::object});
    ++depth_;
    return true;
  }
  // Nested keys are ignored, so key_ keeps the enclosing top-level key, and put drops anything
  // below depth 1.
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    put(Member{Member::array});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse stop and return false instead of throwing. The message, minus
  // the bracketed tag, becomes the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the library's tag.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string::npos)
      what.erase(0, close + 2);
    error = std::move(what);
    return false;
  }

 private:
  // Depth 0 records the document's kind and depth 1 a member, overwriting an earlier one of the
  // same key. Anything deeper is discarded.
  bool put(Member m) {
    if (depth_ == 0) top_kind = m.kind;
    if (depth_ == 1) members[key_] = std::move(m);
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// Fields refers to the parser's map without owning it. Getters move the string out, so a second
// read of a key would see a moved-from string. Each decoder reads each key once, and none reads
// `type` again.
class Fields {
 public:
  explicit Fields(std::map<std::string, Member>& m) : m_(m) {}

  // A missing key gives "missing field `message`", and a wrong kind gives e.g. "invalid type: a
  // number, expected a string for `message`".
  Result<std::string> required_string(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end()) return Error(fmt::format("missing field `{}`", key));
    if (it->second.kind != Member::string)
      return Error(fmt::format("invalid type: {}, expected a string for `{}`", kind_name(it->second.kind), key));
    return std::move(it->second.s);
  }
  // An absent key and an explicit null both give an empty optional. Any other non-string is an
  // error.
  Result<std::optional<std::string>> optional_string(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end() || it->second.kind == Member::null) return std::optional<std::string>();
    if (it->second.kind != Member::string)
      return Error(fmt::format("invalid type: {}, expected a string for `{}`", kind_name(it->second.kind), key));
    return std::optional<std::string>(std::move(it->second.s));
  }
  // Only a JSON boolean passes, so the string "true" or the number 1 is rejected.
  Result<bool> required_bool(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end()) return Error(fmt::format("missing field `{}`", key));
    if (it->second.kind != Member::boolean)
      return Error(fmt::format("invalid type: {}, expected a boolean for `{}`", kind_name(it->second.kind), key));
    return it->second.b;
  }

 private:
  std::map<std::string, Member>& m_;
};

// Unwraps a field Result into `var`, or returns its error from the enclosing function.
#define PELMOX_FIELD(var, expr)          \
  auto var##_r = (expr);                 \
  if (!var##_r) return var##_r.error();  \
  auto var = std::move(var##_r.value())

// One decoder per message type, in the order the protocol lists them (the unknown-type error names them so).
using Decoder = Result<ClientMessage> (*)(Fields&);

// These shorthands assume the decoder's parameter is named `f`.
#define PELMOX_STRING(var, key) PELMOX_FIELD(var, f.required_string(key))
#define PELMOX_OPTIONAL(var, key) PELMOX_FIELD(var, f.optional_string(key))

// The order is the one unknown_type lists. Decoders for stop, task_list and get_status read no
// members, so anything else in those frames is ignored.
const std::pair<const char*, Decoder> kDecoders[] = {
    {"chat",
     [](Fields& f) -> Result<ClientMessage> {
       // Members are read in this order, so a missing `message` is reported even when `provider`
       // is also mistyped.
       PELMOX_STRING(message, "message");
       PELMOX_OPTIONAL(provider, "provider");
       PELMOX_OPTIONAL(model, "model");
       PELMOX_OPTIONAL(task_id, "task_id");
       return ClientMessage(cm::Chat{std::move(message), std::move(provider), std::move(model), std::move(task_id)});
     }},
    {"stop", [](Fields&) -> Result<ClientMessage> { return ClientMessage(cm::Stop{}); }},
    {"set_tovira",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(base_api, "base_api");
       return ClientMessage(cm::SetTovira{std::move(base_api)});
     }},
    {"clear_context",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_OPTIONAL(task_id, "task_id");
       return ClientMessage(cm::ClearContext{std::move(task_id)});
     }},
    {"task_create",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_OPTIONAL(name, "name");
       PELMOX_OPTIONAL(workspace, "workspace");
       return ClientMessage(cm::TaskCreate{std::move(name), std::move(workspace)});
     }},
    {"task_list", [](Fields&) -> Result<ClientMessage> { return ClientMessage(cm::TaskList{}); }},
    {"task_set_workspace",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_OPTIONAL(workspace, "workspace");
       return ClientMessage(cm::TaskSetWorkspace{std::move(workspace)});
     }},
    {"list_dirs",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_OPTIONAL(path, "path");
       return ClientMessage(cm::ListDirs{std::move(path)});
     }},
    {"task_switch",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(id, "id");
       return ClientMessage(cm::TaskSwitch{std::move(id)});
     }},
    {"task_delete",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(id, "id");
       return ClientMessage(cm::TaskDelete{std::move(id)});
     }},
    {"task_rename",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(id, "id");
       PELMOX_STRING(name, "name");
       return ClientMessage(cm::TaskRename{std::move(id), std::move(name)});
     }},
    {"task_clear",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_OPTIONAL(id, "id");
       return ClientMessage(cm::TaskClear{std::move(id)});
     }},
    {"approve",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(id, "id");
       PELMOX_FIELD(approved, f.required_bool("approved"));
       return ClientMessage(cm::Approve{std::move(id), approved});
     }},
    {"set_provider",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(name, "name");
       return ClientMessage(cm::SetProvider{std::move(name)});
     }},
    {"set_model",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(model, "model");
       return ClientMessage(cm::SetModel{std::move(model)});
     }},
    {"set_autonomy",
     [](Fields& f) -> Result<ClientMessage> {
       PELMOX_STRING(level, "level");
       return ClientMessage(cm::SetAutonomy{std::move(level)});
     }},
    {"get_status", [](Fields&) -> Result<ClientMessage> { return ClientMessage(cm::GetStatus{}); }},
};

#undef PELMOX_OPTIONAL
#undef PELMOX_STRING
#undef PELMOX_FIELD

// The unknown type is shortened by truncate_str to 64 before being quoted, so the reply stays
// bounded whatever the client sent.
std::string unknown_type(std::string_view type) {
  std::string expected;
  for (const auto& [name, decoder] : kDecoders) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", truncate_str(type, 64), expected);
}

}  // namespace

// Parsing is a single pass over the text. Nothing is kept below depth 1, so the cost follows the
// frame's length.
Result<ClientMessage> decode_client_message(std::string_view text) {
  TopLevelMembers sax;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    sax.error = e.what();
  }
  // A failure that leaves no message reads "invalid JSON". Either way, the description is cut to
  // kMaxErrorDescription.
  if (!parsed) return Error(truncate_str(sax.error.empty() ? "invalid JSON" : sax.error, kMaxErrorDescription));
  // A successful parse always sets top_kind, so the null fallback is not reached. For "[1]" the
  // error reads "invalid type: an array, expected a JSON object".
  if (!sax.top_is_object)
    return Error(fmt::format("invalid type: {}, expected a JSON object", kind_name(sax.top_kind.value_or(Member::null))));
  Fields fields(sax.members);
  // `type` follows the same rules as any required string, so {"type":5} gives an invalid-type
  // error rather than an unknown variant.
  auto type = fields.required_string("type");
  if (!type) return type.error();
  // The scan runs the first decoder whose name equals the type exactly, case included.
  for (const auto& [name, decoder] : kDecoders) {
    if (*type == name) return decoder(fields);
  }
  return Error(unknown_type(*type));
}

}  // namespace pelmox
