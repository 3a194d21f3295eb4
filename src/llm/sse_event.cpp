/*
 * Extracts the fields the stream decoder needs from the JSON text of one chat-completion event, by
 * two routes that are meant to agree. read_sse_event first runs FastReader, whose read walks the
 * top-level object once and keeps only the first element of choices and the usage object. Whenever
 * the text leaves the reader's accepted subset, it answers unsure, and read_sse_event_json then
 * parses the whole document. Both routes let the first present reasoning spelling decide, skip a
 * line whose tool_calls array is empty, and saturate token counts at the 32-bit maximum.
 */
#include "llm/sse_event.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "utils/json_member.hpp"
#include "utils/text.hpp"

namespace pelmox {

namespace {

// The reasoning spellings in priority order. Both readers take the first one present in the delta
// by its position here, not in the text, even when its value is not a string and so yields no
// reasoning.
constexpr const char* kReasoningKeys[] = {"reasoning_content", "reasoning", "thinking"};

// Saturates instead of wrapping: 5000000000 becomes 4294967295, while 357 passes unchanged.
std::uint32_t clamp_count(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// ---- the general reader ----

const json* member(const json& obj, const char* key) { return json_member(obj, key); }

// A missing member or any value that is not an unsigned number gives 0, so a negative, fractional
// or quoted index reads as 0.
std::uint64_t unsigned_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// ---- the fast reader ----

// A JSON reader over one event for the members the decoder wants. Every method returns false when the text is
// not what it expects (malformed or merely unusual); the reader's answer is then `unsure`, never a guess. What it
// accepts is a subset of JSON: integers of up to 18 digits (no fraction or exponent), strings with the standard
// escapes and well-formed UTF-8, nesting up to kMaxDepth. Members seen twice count with their last value, as with
// the general parser.
class FastReader {
 public:
  // Keeps only pointers into `text`, so the text must outlive the reader; p_ only ever moves
  // forward, and end_ bounds every read.
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  SseRead read(SseEventFields& out);

 private:
  // Bounds the recursion of skip_value, counted from where skipping began; forty nested brackets
  // exceed it and make the answer unsure.
  static constexpr int kMaxDepth = 32;

  // reasoning_present is kept apart from the value because a present non-string spelling still
  // takes priority while giving no text. calls tells a missing member, a non-array value, an empty
  // array (which makes the line skip) and a non-empty one apart.
  struct Delta {
    std::optional<std::string> content;
    bool reasoning_present[3] = {false, false, false};
    std::optional<std::string> reasoning[3];
    enum class Calls { absent, other, empty, some } calls = Calls::absent;
    SseToolCallFields first_call;
  };
  // has_delta is set by any delta member, even null or a string, because presence alone makes the
  // first choice usable.
  struct Choice {
    bool has_delta = false;
    Delta delta;
    std::optional<std::string> finish_reason;
  };

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Skips whitespace before looking, so callers never skip it themselves.
  bool at(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // Calls on_member(key) with the reader at each member's value, which the callee must consume.
  template <class F>
  bool object(F&& on_member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    // After each value a comma continues the loop and anything else must close the object: a
    // trailing comma then fails in key(), and a missing comma fails at eat('}').
    for (;;) {
      std::string_view k;
      if (!key(k) || !eat(':')) return false;
      skip_ws();
      if (!on_member(k)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }
  // Calls on_element(position) with the reader at each element.
  template <class F>
  bool array(F&& on_element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (std::size_t i = 0;; ++i) {
      skip_ws();
      if (!on_element(i)) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // A key read in place points into the text, but one decoded into key_ lasts only until the next
  // key is read, so callers compare `k` before reading nested members.
  bool key(std::string_view& k) {
    if (!at('"')) return false;
    // Keys without escapes are read in place; the rest are decoded into the scratch buffer.
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
           static_cast<unsigned char>(*q) < 0x80) {
      ++q;
    }
    // The scan stopped at the closing quote. Otherwise, on an escape or a non-ASCII byte, p_ is
    // still at the opening quote and string() decodes the key from the start.
    if (q < end_ && *q == '"') {
      k = std::string_view(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    key_.clear();
    if (!string(&key_)) return false;
    k = key_;
    return true;
  }

  // A string at the reader, decoded into `out` (or only checked when `out` is null).
  bool string(std::string* out) {
    // Runs of printable ASCII are copied in bulk, and then the byte that stopped the run is
    // handled on its own: a quote ends the string, a control byte such as a raw tab fails, a
    // backslash is decoded, and any other byte must begin well-formed UTF-8, which is copied
    // whole.
    if (!eat('"')) return false;
    for (;;) {
      const char* start = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      if (out) out->append(start, p_);
      // Text that ends before the closing quote is a cut event.
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const std::size_t len = utf8_sequence(p_);
      if (len == 0) return false;
      if (out) out->append(p_, len);
      p_ += len;
    }
  }

  // The length of the well-formed UTF-8 character starting at `s`, 0 when there is none.
  std::size_t utf8_sequence(const char* s) const {
    const auto b0 = static_cast<unsigned char>(*s);
    std::size_t len = 0;
    // lo and hi bound only the second byte, e.g. after E0 it must lie in A0..BF, so E0 80 80 is
    // rejected; the lead bytes C0, C1 and F5 and above are never accepted.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong below
      if (b0 == 0xED) hi = 0x9F;  // surrogates above
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong below
      if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text gives 0 instead of reading past end_.
    if (end_ - s < static_cast<std::ptrdiff_t>(len)) return 0;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return len;
  }

  // Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9, and advances p_ past
  // them.
  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = *p_++;
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    char plain = 0;
    switch (*p_) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    ++p_;
    if (plain) {
      if (out) *out += plain;
      return true;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    return true;
  }

  // An integer of at most 18 digits; `value` is set when it has no sign (the general parser's unsigned numbers).
  bool integer(std::optional<std::uint64_t>& value) {
    value.reset();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto n = p_ - digits;
    // Eighteen digits keep every value below 10^18, so the loop below cannot overflow a uint64.
    // Longer numbers, leading zeros as in "01", and a lone "-" fail, which makes the answer
    // unsure.
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    // A negative number is consumed but leaves `value` empty, so counts read it as 0.
    if (negative) return true;
    std::uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    value = v;
    return true;
  }

  // Matches the exact word only: "tru" fails here, while "truex" passes here and then fails at the
  // caller, which finds 'x' where a comma or closing brace belongs.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Consumes one value of any kind, checking it without keeping it; any other leading byte, such
  // as '.', is tried as an integer and fails.
  bool skip_value(int depth = 0) {
    if (depth > kMaxDepth || p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        return array([&](std::size_t) { return skip_value(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        std::optional<std::uint64_t> ignored;
        return integer(ignored);
      }
    }
  }

  // A member read as text: its value when a string, none for any other value.
  bool text(std::optional<std::string>& out) {
    // A non-string value such as null or 5 is consumed and leaves `out` empty.
    out.reset();
    if (p_ >= end_ || *p_ != '"') return skip_value();
    std::string s;
    if (!string(&s)) return false;
    out = std::move(s);
    return true;
  }

  // A member read as an unsigned number: its value when it is one, 0 for any other value.
  bool count(std::uint64_t& out) {
    out = 0;
    // A fraction or exponent after the digits makes integer() fail, so the answer becomes unsure
    // rather than 0.
    if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
      std::optional<std::uint64_t> v;
      if (!integer(v)) return false;
      out = v.value_or(0);
      return true;
    }
    return skip_value();
  }

  bool tool_call(SseToolCallFields& tc) {
    // Reset first, so a repeated element keeps none of an earlier one's members.
    tc = {};
    if (p_ >= end_ || *p_ != '{') return skip_value();  // not an object: nothing in it counts
    return object([&](std::string_view k) {
      if (k == "index") return count(tc.index);
      if (k == "id") return text(tc.id);
      if (k == "function") {
        // Each function member clears both fields first, so a later "function":{} erases an
        // earlier name, as the later duplicate wins.
        tc.name.reset();
        tc.arguments.reset();
        if (p_ >= end_ || *p_ != '{') return skip_value();
        return object([&](std::string_view f) {
          if (f == "name") return text(tc.name);
          if (f == "arguments") return text(tc.arguments);
          return skip_value();
        });
      }
      return skip_value();
    });
  }

  bool delta(Delta& d) {
    // Reset first, so a repeated delta member replaces the earlier one entirely.
    d = {};
    if (p_ >= end_ || *p_ != '{') return skip_value();  // present but not an object: it carries nothing
    return object([&](std::string_view k) {
      if (k == "content") return text(d.content);
      for (int i = 0; i < 3; ++i) {
        if (k == kReasoningKeys[i]) {
          d.reasoning_present[i] = true;
          return text(d.reasoning[i]);
        }
      }
      if (k == "tool_calls") {
        d.calls = Delta::Calls::other;
        if (p_ >= end_ || *p_ != '[') return skip_value();
        // From here on, an array without elements stays `empty`, which makes read() answer skip.
        d.calls = Delta::Calls::empty;
        return array([&](std::size_t i) {
          // Only the first call counts; later elements are checked for syntax and dropped.
          if (i > 0) return skip_value();
          d.calls = Delta::Calls::some;
          return tool_call(d.first_call);
        });
      }
      return skip_value();
    });
  }

  bool choice(Choice& c) {
    c = {};
    if (p_ >= end_ || *p_ != '{') return skip_value();
    return object([&](std::string_view k) {
      if (k == "delta") {
        c.has_delta = true;
        return delta(c.delta);
      }
      if (k == "finish_reason") return text(c.finish_reason);
      return skip_value();
    });
  }

  const char* p_;
  const char* end_;
  // Scratch buffer for keys that need decoding; it is reused by every key().
  std::string key_;
};

SseRead FastReader::read(SseEventFields& out) {
  bool usable = false;  // choices is a non-empty array whose first element has a delta
  Choice first;
  std::optional<Usage> usage;
  skip_ws();
  // An array, null, bare text or empty line is left to the general reader, which then skips it.
  if (p_ >= end_ || *p_ != '{') return SseRead::unsure;
  const bool ok = object([&](std::string_view k) {
    if (k == "choices") {
      // Cleared on each choices member, so a later choices that is empty or not an array overrides
      // an earlier usable one.
      usable = false;
      if (p_ >= end_ || *p_ != '[') return skip_value();
      return array([&](std::size_t i) {
        if (i > 0) return skip_value();
        if (!choice(first)) return false;
        usable = first.has_delta;
        return true;
      });
    }
    if (k == "usage") {
      // A repeated usage member replaces the earlier one; a non-object value leaves no usage.
      usage.reset();
      if (p_ >= end_ || *p_ != '{') return skip_value();
      Usage u;
      std::uint64_t n = 0;
      const bool read = object([&](std::string_view f) {
        std::uint32_t* slot = f == "prompt_tokens"       ? &u.prompt_tokens
                              : f == "completion_tokens" ? &u.completion_tokens
                              : f == "total_tokens"      ? &u.total_tokens
                                                         : nullptr;
        if (!slot) return skip_value();
        // A non-numeric value, such as "7", counts as 0 here; a fraction makes the whole read
        // unsure.
        if (!count(n)) return false;
        *slot = clamp_count(n);
        return true;
      });
      usage = u;
      return read;
    }
    return skip_value();
  });
  skip_ws();
  // Anything but whitespace after the object, such as a trailing word, makes the answer unsure.
  if (!ok || p_ != end_) return SseRead::unsure;

  if (!usable || first.delta.calls == Delta::Calls::empty) return SseRead::skip;
  out = {};
  Delta& d = first.delta;
  out.content = std::move(d.content);
  // The first spelling present in kReasoningKeys order decides, even when its value was not a
  // string.
  for (int i = 0; i < 3; ++i) {
    if (!d.reasoning_present[i]) continue;
    out.reasoning = std::move(d.reasoning[i]);
    break;
  }
  // A non-array tool_calls, state `other`, gives no tool call.
  if (d.calls == Delta::Calls::some) out.tool_call = std::move(d.first_call);
  out.finish_reason = std::move(first.finish_reason);
  out.usage = usage;
  return SseRead::fields;
}

}  // namespace

SseRead read_sse_event_json(std::string_view data, SseEventFields& out) {
  out = {};
  // Parsed without exceptions; text that is not JSON comes back discarded and the line is skipped.
  const json event = json::parse(data.begin(), data.end(), nullptr, false);
  if (event.is_discarded()) return SseRead::skip;
  const json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return SseRead::skip;
  const json& choice = choices->front();
  const json* delta = member(choice, "delta");
  // A delta of any value, null included, makes the event usable.
  if (!delta) return SseRead::skip;

  out.content = string_member(*delta, "content");
  for (const char* key : kReasoningKeys) {
    if (!member(*delta, key)) continue;
    out.reasoning = string_member(*delta, key);  // the first spelling present decides, text or not
    break;
  }
  // A tool_calls value that is not an array is ignored, while an empty array makes the line skip.
  if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    if (calls->empty()) return SseRead::skip;
    const json& first = calls->front();
    SseToolCallFields tc;
    tc.index = unsigned_member(first, "index");
    tc.id = string_member(first, "id");
    if (const json* fn = member(first, "function")) {
      tc.name = string_member(*fn, "name");
      tc.arguments = string_member(*fn, "arguments");
    }
    out.tool_call = std::move(tc);
  }
  out.finish_reason = string_member(choice, "finish_reason");
  if (const json* usage = member(event, "usage"); usage && usage->is_object()) {
    out.usage = Usage{clamp_count(unsigned_member(*usage, "prompt_tokens")),
                      clamp_count(unsigned_member(*usage, "completion_tokens")),
                      clamp_count(unsigned_member(*usage, "total_tokens"))};
  }
  return SseRead::fields;
}

SseRead read_sse_event_fast(std::string_view data, SseEventFields& out) {
  FastReader reader(data);
  return reader.read(out);
}

// out is reset by the general reader itself before it parses the text.
SseRead read_sse_event(std::string_view data, SseEventFields& out) {
  const SseRead fast = read_sse_event_fast(data, out);
  return fast == SseRead::unsure ? read_sse_event_json(data, out) : fast;
}

}  // namespace pelmox
