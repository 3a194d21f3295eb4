/*
 * Reads the task store file, checks it against the grammar and shape that building every task
 * would enforce, and writes it back in pieces. read_task_file fills a buffer with padding room.
 * index_task_file hands that buffer to a simdjson on-demand document, which Checker walks once,
 * checking every scalar by hand and recording each task's byte range and summary fields in a
 * TaskFileIndex. parse_task and task_from_json build a full Task from one of those ranges when it
 * is needed, and serialize_task gives the text of a changed task. TaskFileImage lists untouched
 * task ranges of the loaded text and new task texts side by side, merging neighbours so the file
 * goes out in few pieces.
 */
#include "memory/task_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>

namespace pelmox {

namespace {

namespace od = simdjson::ondemand;

// The task file is our own state, but it is still read from disk: a file far beyond any real store is refused
// rather than pulled into memory.
constexpr std::size_t kMaxStateFileBytes = 256ull * 1024 * 1024;

// Only the four JSON whitespace characters count; a form feed or vertical tab is not trimmed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops the whitespace that simdjson's raw token keeps after a scalar, e.g. `12 ` before a comma
// becomes `12`.
std::string_view trim_ws_back(std::string_view s) {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Value of one hex digit in either case, or -1 for anything else, which read_hex4 turns into a
// refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits at `p` into `out`, most significant first: `00e9` gives 0xE9.
// False when fewer than four bytes remain before `end` or any of them is not a hex digit.
bool read_hex4(const char* p, const char* end, unsigned& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<unsigned>(h);
  }
  return true;
}

// Of eight bytes read little-endian, flags the quotes, backslashes and control characters: the lowest flag marks
// the first such byte exactly (flags above it may be false).
std::uint64_t special_bytes(std::uint64_t w) {
  // Subtracting 1 from each byte sets its high bit where the byte was 0 (or where a borrow reached
  // it), and `& ~v` drops bytes whose high bit was already set.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto zero_in = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // Subtracting 0x20 from each byte in the same way flags bytes below 0x20; XOR with a repeated
  // quote or backslash turns those bytes into zeros for zero_in.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return below_space | zero_in(w ^ (ones * '"')) | zero_in(w ^ (ones * '\\'));
}

// Checks the JSON string whose opening quote is at `p`, as a strict parser would: no raw control characters,
// only the defined escapes, surrogates only in pairs. Returns the position after the closing quote, or null.
const char* scan_string(const char* p, const char* end, bool& escaped) {
  // Skips the opening quote; both callers pass a pointer to it.
  ++p;
  // Each round jumps over plain bytes in bulk, then handles one special byte or escape by hand and
  // goes round again.
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time; c < 0x20 is a signed compare once the top bit is flipped.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    // Loads are unaligned and stop when fewer than 16 bytes remain, so nothing past `end` is read;
    // the rest goes to the 8-byte and single-byte steps.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmplt_epi8(_mm_xor_si128(v, flip), space));
      if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
        // Moves to the first quote, backslash or control byte, given by the lowest set bit of the
        // mask: a mask of 0x0004 means byte 2.
        p += std::countr_zero(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t flags = special_bytes(w); flags != 0) {
        // The lowest flag's bit index divided by 8 is the byte offset, e.g. bit 23 is byte 2. On
        // other byte orders `p` stays at the word start and the single-byte steps below find the
        // byte.
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(flags) >> 3;
        break;
      }
      p += 8;
    }
    // Running out before a closing quote, even in the middle of an escape, leaves the string
    // unterminated and ends in a refusal.
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    // Raw bytes below 0x20 must be escaped in JSON, so a literal newline or tab inside a string is
    // refused.
    if (c < 0x20) return nullptr;
    // Bytes 0x80 and up pass here; only quotes, backslashes and control bytes need handling.
    if (c != '\\') {
      ++p;
      continue;
    }
    // Tells the caller the token cannot be used as its raw bytes and has to be decoded through
    // decode_string.
    escaped = true;
    if (++p >= end) return nullptr;
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(p + 1, end, cp)) return nullptr;
        p += 5;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low)) return nullptr;
          if (low < 0xDC00 || low > 0xDFFF) return nullptr;
          p += 6;
        }
        break;
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the number grammar beyond what the type test shows: an optional minus, then `0` or a
// digit run not starting with 0, an optional fraction with at least one digit, an optional
// exponent with at least one digit, and nothing after. `01`, `1.`, `-` and `1e` are refused;
// `-0.5E+3` passes.
bool valid_number(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    const std::size_t from = ++i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == from) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == from) return false;
  }
  return i == n;
}

// What a member's value turned out to be; only the last of duplicated members counts, as when parsing.
enum class Kind { absent, null, string, unsigned_int, other };

// The result of checking one value, kept only for the fields whose type or text matters later.
struct Slot {
  Kind kind = Kind::absent;
  std::string_view token;  // a string's token, quotes included
  // Set when the string holds a backslash escape, so decode_string has to parse it rather than
  // strip the quotes.
  bool escaped = false;
  // Filled only when kind is unsigned_int.
  std::uint64_t number = 0;
};

// Strips the quotes from a plain string, so `"abc"` gives abc; a string with escapes is parsed as
// a JSON string. Every token reaching here has passed scan_string first.
std::string decode_string(const Slot& s) {
  if (!s.escaped) return std::string(s.token.substr(1, s.token.size() - 2));
  // Rare: only strings with escapes pay for a full decoding.
  try {
    return ordered_json::parse(s.token).get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

// Builds the type error in the wording task_from_json uses, e.g. type_error("id", "a string")
// gives invalid type: `id` must be a string.
std::string type_error(const char* field, const char* expected) {
  return fmt::format("invalid type: `{}` must be {}", field, expected);
}

// Walks the document once, checking every value; the summary fields of each task are kept. A broken document
// (bad JSON) stops the walk at once; a document of the wrong shape is walked to its end, because a later
// duplicate member may replace the part at fault.
class Checker {
 public:
  // `base` and `end` bound the padded text that `doc` iterates; task offsets are measured from
  // `base`.
  Checker(const char* base, const char* end, od::document& doc) : base_(base), end_(end), doc_(doc) {}

  const std::string& error() const { return error_; }

  // Dispatches on the top-level shape: the object form with named members, or the two-element
  // array form. Broken JSON returns error_ at once. A shape error in `why` is returned only after
  // the trailing-text check, so junk after the value is reported ahead of a shape fault.
  Result<TaskFileIndex> run() {
    od::json_type type;
    if (auto e = doc_.type().get(type)) return Error(simdjson::error_message(e));
    TaskFileIndex index;
    std::string why;
    if (type == od::json_type::object) {
      od::object obj;
      if (auto e = doc_.get_object().get(obj)) return Error(simdjson::error_message(e));
      if (!state_object(obj, index, why)) return Error(error_);
    } else if (type == od::json_type::array) {
      od::array arr;
      if (auto e = doc_.get_array().get(arr)) return Error(simdjson::error_message(e));
      if (!state_array(arr, index, why)) return Error(error_);
    } else {
      // A scalar at the top is not walked; only its shape is reported.
      why = "invalid type: expected an object or an array of two elements";
    }
    // Anything after the value is an error; the walk stands at the end only when there is nothing.
    const char* rest = nullptr;
    if (!doc_.current_location().get(rest)) return Error("trailing characters after the document");
    if (!why.empty()) return Error(why);
    return index;
  }

 private:
  // Records the reason and returns false, so `return broken(e);` lets the false travel up through
  // every nested walk to run().
  bool broken(simdjson::error_code e) {
    error_ = simdjson::error_message(e);
    return false;
  }
  bool broken(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Reads a member name; false when the JSON is broken.
  bool key(od::field& field, std::string& out) {
    // raw() points just past the key's opening quote; stepping back one gives scan_string the
    // quote it starts from.
    const char* open = field.key().raw() - 1;
    bool escaped = false;
    const char* close = scan_string(open, end_, escaped);
    if (close == nullptr) return broken("invalid string in a member name");
    if (!escaped) {
      // An unescaped key is copied as it stands; `open + 1` to `close - 1` leaves out both quotes.
      out.assign(open + 1, close - 1);
      return true;
    }
    Slot s{Kind::string, std::string_view(open, static_cast<std::size_t>(close - open)), true};
    out = decode_string(s);
    return true;
  }

  // Checks any value; what it is goes to `slot`.
  bool value(od::value v, Slot& slot) {
    // Containers are walked member by member with their contents discarded, so a broken byte
    // anywhere in the document still stops the walk; only a scalar's result reaches `slot`.
    od::json_type type;
    if (auto e = v.type().get(type)) return broken(e);
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto e = v.get_object().get(obj)) return broken(e);
        slot.kind = Kind::other;
        return members(obj, [this](const std::string&, od::value mv) {
          Slot ignored;
          return value(mv, ignored);
        });
      }
      case od::json_type::array: {
        od::array arr;
        if (auto e = v.get_array().get(arr)) return broken(e);
        slot.kind = Kind::other;
        return elements(arr, [this](od::value ev) {
          Slot ignored;
          return value(ev, ignored);
        });
      }
      default:
        return scalar(v, type, slot);
    }
  }

  bool scalar(od::value& v, od::json_type type, Slot& slot) {
    // Records where this scalar's token stops, so the enclosing members or elements loop can check
    // the character after it.
    const std::string_view raw = v.raw_json_token();  // runs to the next structural character
    scalar_end_ = raw.data() + raw.size();
    const std::string_view token = trim_ws_back(raw);
    switch (type) {
      case od::json_type::string: {
        bool escaped = false;
        const char* close = scan_string(token.data(), token.data() + token.size(), escaped);
        // The closing quote must be the last byte of the trimmed token; `"a"x` stops early and is
        // refused.
        if (close != token.data() + token.size()) return broken("invalid string");
        slot = Slot{Kind::string, token, escaped};
        return true;
      }
      case od::json_type::number: {
        if (!valid_number(token)) return broken("invalid number");
        slot = Slot{Kind::other, token};
        // The parser that builds the tasks refuses a number beyond the range of a double (1e400).
        if (token.find_first_of(".eE") != std::string_view::npos || token.size() > 19) {
          // strtod gives infinity for such a token; the 19-character test also catches integers
          // too long for a double, such as a 400-digit one.
          if (!std::isfinite(std::strtod(std::string(token).c_str(), nullptr))) return broken("number overflow");
        }
        std::uint64_t n = 0;
        // Only plain digit runs can be unsigned. from_chars reports out of range for
        // 18446744073709551616 (2^64), which then stays Kind::other and fails any later unsigned
        // check; `-0` also stays other.
        if (token.find_first_of("-.eE") == std::string_view::npos) {
          const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
          if (ec == std::errc() && end == token.data() + token.size()) {
            slot.kind = Kind::unsigned_int;
            slot.number = n;
          }
        }
        return true;
      }
      case od::json_type::boolean:
        // The type alone does not prove the literal is whole, so the full token is compared and
        // `tru` or `falsey` are refused.
        if (token != "true" && token != "false") return broken("invalid literal");
        slot = Slot{Kind::other, token};
        return true;
      case od::json_type::null:
        if (token != "null") return broken("invalid literal");
        slot = Slot{Kind::null, token};
        return true;
      default:
        return broken("invalid value");
    }
  }

  template <class OnMember>
  bool members(od::object& obj, OnMember&& on_member) {
    // Reused across members so its buffer is kept.
    std::string name;
    for (auto item : obj) {
      od::field field;
      if (auto e = std::move(item).get(field)) return broken(e);
      if (!key(field, name)) return false;
      // Only a scalar checked during this member's value may be tested afterwards; a container
      // value leaves the pointer null, since its own last member or element already cleared it.
      scalar_end_ = nullptr;
      if (!on_member(name, field.value()) || !scalar_followed_by('}')) return false;
    }
    return true;
  }

  template <class OnElement>
  bool elements(od::array& arr, OnElement&& on_element) {
    for (auto item : arr) {
      od::value v;
      if (auto e = std::move(item).get(v)) return broken(e);
      scalar_end_ = nullptr;
      if (!on_element(v) || !scalar_followed_by(']')) return false;
    }
    return true;
  }

  // The walk checks scalars without making simdjson read them, and simdjson skips an unread value leniently: in
  // {"k":"v":1} it takes "v" for the next key. So what follows a member or element that was a scalar is checked
  // here: a comma or the closing bracket of its container.
  bool scalar_followed_by(char close) {
    // Taking and clearing the pointer means each scalar's follower is checked once, by the
    // innermost container holding it.
    const char* after = std::exchange(scalar_end_, nullptr);
    // Null means the last value was a container, whose end simdjson has already matched. The
    // `after < end_` test keeps the read inside the text.
    if (after == nullptr || (after < end_ && (*after == ',' || *after == close))) return true;
    return broken(simdjson::TAPE_ERROR);
  }

  // Opens `v` as an object when it is one; otherwise checks it as any value and reports the shape error.
  template <class OnMember>
  bool object_of(od::value v, std::string& why, const std::string& not_object, OnMember&& on_member) {
    // A non-object is still walked in full so broken JSON inside it is found; returning true then
    // lets the walk reach the end, where a later duplicate member may replace this one.
    od::json_type type;
    if (auto e = v.type().get(type)) return broken(e);
    if (type != od::json_type::object) {
      Slot ignored;
      if (!value(v, ignored)) return false;
      why = not_object;
      return true;
    }
    od::object obj;
    if (auto e = v.get_object().get(obj)) return broken(e);
    return members(obj, on_member);
  }

  // Like object_of for arrays; a null is reported through `was_null` when asked for.
  template <class OnElement>
  bool array_of(od::value v, std::string& why, const std::string& not_array, OnElement&& on_element,
                bool* was_null = nullptr) {
    od::json_type type;
    if (auto e = v.type().get(type)) return broken(e);
    if (type != od::json_type::array) {
      Slot s;
      if (!value(v, s)) return false;
      // A null stands for an absent optional list, as for `timestamps` and `tool_calls`; without
      // `was_null` a null is a shape error like any other non-array.
      if (was_null != nullptr && s.kind == Kind::null) {
        *was_null = true;
      } else {
        why = not_array;
      }
      return true;
    }
    od::array arr;
    if (auto e = v.get_array().get(arr)) return broken(e);
    return elements(arr, on_element);
  }

  // Keeps the earliest reason, so the reported error is the first fault in checking order.
  static void first(std::string& why, const std::string& candidate) {
    if (why.empty()) why = candidate;
  }

  // Required: absent gives missing field, a string passes, anything else is a type error.
  // Optional: absent and null pass too, so workspace null passes while workspace 3 gives
  // `workspace` must be a string or null.
  static std::string string_check(const Slot& s, const char* field, bool required) {
    if (s.kind == Kind::absent) return required ? fmt::format("missing field `{}`", field) : std::string();
    if (s.kind == Kind::string || (!required && s.kind == Kind::null)) return {};
    return type_error(field, required ? "a string" : "a string or null");
  }

  // Duplicate members follow the last one: a second `tasks` clears the tasks and the error of the
  // first, and a second `active_task_id` overwrites its slot. Other members are checked and
  // ignored.
  bool state_object(od::object& obj, TaskFileIndex& index, std::string& why) {
    Slot active;
    bool have_tasks = false;
    std::string tasks_why;
    std::vector<StoredTask> tasks;
    const bool ok = members(obj, [&](const std::string& name, od::value v) {
      if (name == "active_task_id") return value(v, active);
      if (name == "tasks") {
        have_tasks = true;
        tasks_why.clear();
        tasks.clear();
        return task_list(v, tasks, tasks_why);
      }
      Slot ignored;
      return value(v, ignored);
    });
    if (!ok) return false;
    // The order of these tests decides which fault is reported when several apply.
    if (active.kind == Kind::absent) {
      why = "missing field `active_task_id`";
    } else if (!have_tasks) {
      why = "missing field `tasks`";
    } else if (active.kind != Kind::string) {
      why = type_error("active_task_id", "a string");
    } else {
      why = tasks_why;
    }
    // The index is filled only for a document with no fault, so a caller gets tasks only from a
    // file that passed.
    if (why.empty()) {
      index.active_id = decode_string(active);
      index.tasks = std::move(tasks);
    }
    return true;
  }

  // The array form holds the active id first and the task list second; a third element is still
  // walked so broken JSON in it is found, and is then reported as a length error.
  bool state_array(od::array& arr, TaskFileIndex& index, std::string& why) {
    std::size_t count = 0;
    Slot active;
    std::string tasks_why;
    std::vector<StoredTask> tasks;
    const bool ok = elements(arr, [&](od::value v) {
      ++count;
      if (count == 1) return value(v, active);
      if (count == 2) return task_list(v, tasks, tasks_why);
      Slot ignored;
      return value(v, ignored);
    });
    if (!ok) return false;
    if (count != 2) {
      why = "invalid length: expected 2 elements";
    } else if (active.kind != Kind::string) {
      why = type_error("active_task_id", "a string");
    } else {
      why = tasks_why;
    }
    if (why.empty()) {
      index.active_id = decode_string(active);
      index.tasks = std::move(tasks);
    }
    return true;
  }

  // After the first faulty task no more tasks are collected, but later tasks are still walked in
  // case the JSON breaks further on.
  bool task_list(od::value v, std::vector<StoredTask>& tasks, std::string& why) {
    return array_of(v, why, type_error("tasks", "an array"), [&](od::value tv) {
      StoredTask st;
      std::string task_why;
      if (!task(tv, st, task_why)) return false;
      first(why, task_why);
      if (why.empty()) tasks.push_back(std::move(st));
      return true;
    });
  }

  bool task(od::value v, StoredTask& st, std::string& why) {
    // Start of the task's text: the raw token of an object begins at its `{`.
    const char* open = v.raw_json_token().data();
    Slot id, name, created, workspace;
    bool have_context = false;
    std::string context_why;
    std::size_t messages = 0;
    const bool ok = object_of(v, why, "invalid type: a task must be an object", [&](const std::string& key, od::value mv) {
      if (key == "id") return value(mv, id);
      if (key == "name") return value(mv, name);
      if (key == "created_at") return value(mv, created);
      if (key == "workspace") return value(mv, workspace);
      if (key == "context") {
        have_context = true;
        context_why.clear();
        messages = 0;
        return context(mv, messages, context_why);
      }
      Slot ignored;
      return value(mv, ignored);
    });
    if (!ok || !why.empty()) return ok;

    // Where the object ends: the walk now stands on the comma or bracket after it.
    const char* next = nullptr;
    if (auto e = doc_.current_location().get(next)) return broken(e);
    // Steps back over whitespace to just past the `}`, so for `{...}` followed by a newline and a
    // comma the length ends at the brace and the range covers the object alone.
    const char* close = next;
    while (close > open && close[-1] != '}') --close;
    // Measured from base_, which starts after any byte-order mark; index_task_file adds that back.
    st.offset = static_cast<std::size_t>(open - base_);
    st.length = static_cast<std::size_t>(close - open);

    // Same order and wording as task_from_json: id, name, created_at, context, workspace.
    first(why, string_check(id, "id", true));
    first(why, string_check(name, "name", true));
    if (created.kind == Kind::absent) first(why, "missing field `created_at`");
    if (created.kind != Kind::absent && created.kind != Kind::unsigned_int) {
      first(why, type_error("created_at", "an unsigned integer"));
    }
    if (!have_context) first(why, "missing field `context`");
    first(why, context_why);
    first(why, string_check(workspace, "workspace", false));
    // A faulty task keeps no summary; task_list drops it anyway.
    if (!why.empty()) return true;
    st.id = decode_string(id);
    st.name = decode_string(name);
    // The unsigned_int kind was checked above, so number holds the parsed value.
    st.created_at = created.number;
    st.messages = messages;
    if (workspace.kind == Kind::string) st.workspace = decode_string(workspace);
    return true;
  }

  // Checks the context object's `messages` (a required list, counted even when a message is
  // faulty), `timestamps` (an optional list or null of unsigned integers) and `max_tokens` (an
  // optional unsigned integer or null); other members are walked and ignored.
  bool context(od::value v, std::size_t& messages, std::string& why) {
    bool have_messages = false;
    std::string messages_why, timestamps_why;
    Slot max_tokens;
    const bool ok = object_of(v, why, "invalid type: expected a context object", [&](const std::string& key, od::value mv) {
      if (key == "messages") {
        have_messages = true;
        messages_why.clear();
        // Reset on a duplicate `messages`, so the count is that of the last one.
        messages = 0;
        return array_of(mv, messages_why, "invalid type: expected a sequence for `messages`", [&](od::value ev) {
          ++messages;
          std::string message_why;
          if (!message(ev, message_why)) return false;
          first(messages_why, message_why);
          return true;
        });
      }
      if (key == "timestamps") {
        timestamps_why.clear();
        bool was_null = false;
        return array_of(
            mv, timestamps_why, type_error("timestamps", "an array"),
            [&](od::value ev) {
              Slot s;
              if (!value(ev, s)) return false;
              if (s.kind != Kind::unsigned_int) first(timestamps_why, "invalid type: `timestamps` entries must be unsigned integers");
              return true;
            },
            &was_null);
      }
      if (key == "max_tokens") return value(mv, max_tokens);
      Slot ignored;
      return value(mv, ignored);
    });
    if (!ok || !why.empty()) return ok;
    if (!have_messages) first(why, "missing field `messages`");
    first(why, messages_why);
    first(why, timestamps_why);
    if (max_tokens.kind != Kind::absent && max_tokens.kind != Kind::null && max_tokens.kind != Kind::unsigned_int) {
      first(why, type_error("max_tokens", "an unsigned integer"));
    }
    return true;
  }

  // The role chooses the fields needed: system and user need a string content; assistant allows
  // null or absent content and reasoning_content and checks tool_calls only when present; tool
  // needs tool_call_id and content. Any other role is an unknown variant.
  bool message(od::value v, std::string& why) {
    Slot role, content, reasoning, call_id;
    Kind calls = Kind::absent;
    std::string calls_why;
    const bool ok = object_of(v, why, "invalid type: expected a message map", [&](const std::string& key, od::value mv) {
      if (key == "role") return value(mv, role);
      if (key == "content") return value(mv, content);
      if (key == "reasoning_content") return value(mv, reasoning);
      if (key == "tool_call_id") return value(mv, call_id);
      if (key == "tool_calls") {
        calls_why.clear();
        bool was_null = false;
        const bool fine = array_of(
            mv, calls_why, "invalid type: expected a sequence for `tool_calls`",
            [&](od::value ev) {
              std::string call_why;
              if (!tool_call(ev, call_why)) return false;
              first(calls_why, call_why);
              return true;
            },
            &was_null);
        // Below, only whether tool_calls was present matters; a null list passes with no error.
        calls = was_null ? Kind::null : Kind::other;
        return fine;
      }
      Slot ignored;
      return value(mv, ignored);
    });
    if (!ok || !why.empty()) return ok;
    first(why, string_check(role, "role", true));
    // Without a valid role the variant cannot be chosen, so no further field is checked.
    if (!why.empty()) return true;
    const std::string r = decode_string(role);
    if (r == "system" || r == "user") {
      first(why, string_check(content, "content", true));
    } else if (r == "assistant") {
      first(why, string_check(content, "content", false));
      if (calls != Kind::absent) first(why, calls_why);
      first(why, string_check(reasoning, "reasoning_content", false));
    } else if (r == "tool") {
      first(why, string_check(call_id, "tool_call_id", true));
      first(why, string_check(content, "content", true));
    } else {
      why = "unknown variant `" + r + "`, expected one of `system`, `user`, `assistant`, `tool`";
    }
    return true;
  }

  // Each call needs string `id` and `type` and a `function` object with string `name` and
  // `arguments`; a fault inside `function` is reported after those of id and type.
  bool tool_call(od::value v, std::string& why) {
    Slot id, type;
    bool have_function = false;
    std::string function_why;
    const bool ok = object_of(v, why, "invalid type: expected a map for `tool_calls`", [&](const std::string& key, od::value mv) {
      if (key == "id") return value(mv, id);
      if (key == "type") return value(mv, type);
      if (key == "function") {
        have_function = true;
        function_why.clear();
        Slot name, arguments;
        const bool fine =
            object_of(mv, function_why, "invalid type: expected a map for `function`", [&](const std::string& k, od::value fv) {
              if (k == "name") return value(fv, name);
              if (k == "arguments") return value(fv, arguments);
              Slot ignored;
              return value(fv, ignored);
            });
        // Field checks run only when `function` was an object; otherwise function_why already
        // holds its shape error.
        if (fine && function_why.empty()) {
          first(function_why, string_check(name, "name", true));
          first(function_why, string_check(arguments, "arguments", true));
        }
        return fine;
      }
      Slot ignored;
      return value(mv, ignored);
    });
    if (!ok || !why.empty()) return ok;
    first(why, string_check(id, "id", true));
    first(why, string_check(type, "type", true));
    if (!have_function) first(why, "missing field `function`");
    first(why, function_why);
    return true;
  }

  // Start of the text being checked, after any byte-order mark; task offsets are measured from
  // here.
  const char* base_;
  // One past the last byte checked; a scalar's follower is read only before it.
  const char* end_;
  // The on-demand document being walked; its position is read to find where a task or the whole
  // value ends.
  od::document& doc_;
  // The reason for broken JSON, set by broken(); empty while the walk is sound.
  std::string error_;
  const char* scalar_end_ = nullptr;  // after the last scalar checked, until its container has looked at it
};

}  // namespace

// Reads the file with plain POSIX calls into a string reserved with simdjson padding beyond its
// size, so index_task_file can parse it without a copy.
Result<std::string> read_task_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  // Closes the descriptor on every return path, the error returns below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(std::strerror(errno));
  // Refuses directories, pipes and devices, whose st_size does not give a length to read.
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > kMaxStateFileBytes) return Error(fmt::format("file of {} bytes is larger than allowed", size));
  std::string text;
  text.reserve(size + simdjson::SIMDJSON_PADDING);
#ifdef MADV_HUGEPAGE
  // A large buffer is faulted in a page at a time; where the system offers huge pages, one fault brings 512.
  constexpr std::uintptr_t kHuge = 2u << 20;
  // Only the 2 MiB-aligned span inside the buffer is advised: a buffer from 1.5 MiB to 7.5 MiB
  // past an aligned address gets 2 MiB to 6 MiB. A failed advice is ignored.
  if (size >= 2 * kHuge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + text.capacity()) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
  // Resizing within the reserved capacity leaves the padding room after the data.
  text.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, text.data() + got, size - got);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    if (n == 0) break;  // shorter than it was a moment ago: what is there is what we have
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// Parses the text with simdjson on-demand, in place when spare capacity gives the padding it
// needs, and runs Checker over it; task offsets come back as positions in `text`.
Result<TaskFileIndex> index_task_file(const std::string& text) {
  // A byte-order mark is skipped, as JSON parsers do.
  std::size_t skip = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const char* data = text.data() + skip;
  std::size_t len = text.size() - skip;
  // A NUL byte ends the input, as it does for the parser that builds the tasks: what follows was never read.
  if (const void* nul = std::memchr(data, 0, len)) len = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
  simdjson::padded_string copy;
  // The padding must follow the checked bytes in memory; `data + len` never passes `text.data() +
  // text.size()`, so capacity past size by SIMDJSON_PADDING is enough. Otherwise the bytes go into
  // a padded copy that lives until the return, beyond the last use of `doc`.
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(data, len);
    data = copy.data();
  }
  od::parser parser;
  od::document doc;
  // The third argument is how much of the buffer the parser may read: the length plus padding.
  if (auto e = parser.iterate(data, len, len + simdjson::SIMDJSON_PADDING).get(doc)) {
    return Error(simdjson::error_message(e));
  }
  Checker checker(data, data + len, doc);
  auto index = checker.run();
  if (index) {
    // Checker measured from after the byte-order mark; adding it back gives positions in `text`,
    // so a task at 20 in a file with a mark is at 23.
    for (auto& t : index->tasks) t.offset += skip;
  }
  return index;
}

// Builds a full Task, checking fields in the same order and with the same messages as
// Checker::task. The context is built by ContextManager::from_json, and its error is passed on
// unchanged.
Result<Task> task_from_json(const ordered_json& j) {
  if (!j.is_object()) return Error("invalid type: a task must be an object");
  Task t;
  const auto id = j.find("id");
  if (id == j.end()) return Error("missing field `id`");
  if (!id->is_string()) return Error("invalid type: `id` must be a string");
  t.id = id->get<std::string>();
  const auto name = j.find("name");
  if (name == j.end()) return Error("missing field `name`");
  if (!name->is_string()) return Error("invalid type: `name` must be a string");
  t.name = name->get<std::string>();
  const auto created = j.find("created_at");
  if (created == j.end()) return Error("missing field `created_at`");
  if (!created->is_number_unsigned()) return Error("invalid type: `created_at` must be an unsigned integer");
  t.created_at = created->get<std::uint64_t>();
  const auto ctx = j.find("context");
  if (ctx == j.end()) return Error("missing field `context`");
  auto cm = ContextManager::from_json(*ctx);
  if (!cm) return cm.error();
  t.context = std::move(cm.value());
  // A missing or null workspace leaves it empty; only a string is taken.
  if (const auto ws = j.find("workspace"); ws != j.end() && !ws->is_null()) {
    if (!ws->is_string()) return Error("invalid type: `workspace` must be a string or null");
    t.workspace = ws->get<std::string>();
  }
  return t;
}

// A parse exception becomes an Error with the parser's message; the parsed value then goes through
// task_from_json.
Result<Task> parse_task(std::string_view text) {
  ordered_json j;
  try {
    j = ordered_json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return task_from_json(j);
}

// ordered_json keeps insertion order, so members come out as id, name, created_at, context,
// workspace, with workspace null when the task has none.
std::string serialize_task(const Task& t) {
  ordered_json tj = ordered_json::object();
  tj["id"] = t.id;
  tj["name"] = t.name;
  tj["created_at"] = t.created_at;
  tj["context"] = t.context.to_json();
  tj["workspace"] = t.workspace ? ordered_json(*t.workspace) : ordered_json(nullptr);
  return dump(tj);
}

// Opens the document with the active id as a JSON string, so t1 gives
// {"active_task_id":"t1","tasks":[ ready for the tasks and finish(). Holding `base` keeps the
// loaded text alive while stored pieces point into it.
TaskFileImage::TaskFileImage(const std::string& active_id, std::shared_ptr<const std::string> base)
    : base_(std::move(base)) {
  append_owned(R"({"active_task_id":)" + dump(ordered_json(active_id)) + R"(,"tasks":[)");
}

void TaskFileImage::append_owned(std::string text) {
  // Merges into the previous piece only when it is owned text; a stored piece is a view into the
  // base text and cannot grow.
  if (!pieces_.empty() && !last_stored_) {
    // Small texts next to each other go out in one write.
    owned_.back() += text;
    // The view is pointed at the string again because appending can move its buffer.
    pieces_.back() = owned_.back();
    return;
  }
  // A new owned string; the deque keeps earlier strings in place, so their views stay valid.
  owned_.push_back(std::move(text));
  pieces_.push_back(owned_.back());
  last_stored_ = false;
}

void TaskFileImage::add_stored(std::string_view text) {
  // tasks_ counts the tasks added so far; every task but the first needs a comma before it.
  if (tasks_++ > 0) {
    // Tasks that lay next to each other in the loaded file go out as one piece.
    const std::string_view last = last_stored_ ? pieces_.back() : std::string_view();
    // The task may join the last stored piece when it starts exactly one byte past it and that
    // byte is a comma: `{A},{B}` in the base becomes one view covering both objects and the comma
    // between.
    if (last_stored_ && last.data() + last.size() + 1 == text.data() && last.data()[last.size()] == ',') {
      pieces_.back() = std::string_view(last.data(), last.size() + 1 + text.size());
      return;
    }
    // Otherwise the comma goes out as owned text, merging with any owned text just before it.
    append_owned(",");
  }
  pieces_.push_back(text);
  last_stored_ = true;
}

void TaskFileImage::add_new(std::string text) {
  // The comma goes in front so separator and task share one owned piece, which can merge with a
  // preceding owned piece.
  if (tasks_++ > 0) text.insert(0, 1, ',');
  append_owned(std::move(text));
}

// Closes the tasks array and the object the constructor opened.
void TaskFileImage::finish() { append_owned("]}"); }

// Sum of the piece lengths: the byte count the written file will have.
std::size_t TaskFileImage::size() const {
  return std::accumulate(pieces_.begin(), pieces_.end(), std::size_t{0},
                         [](std::size_t n, std::string_view p) { return n + p.size(); });
}

// Concatenates the pieces into one string, reserved to size() so it does not regrow.
std::string TaskFileImage::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto p : pieces_) out += p;
  return out;
}

}  // namespace pelmox
