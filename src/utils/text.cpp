/*
 * UTF-8 helpers built on one strict decoder: lead_of gives each lead byte its length and the
 * allowed range of the next byte, decode_at reads one character with it, and validation, lossy
 * repair, byte-boundary cuts, trimming and case mapping all step through text with it. Case
 * mapping and the alphanumeric test use a private C.UTF-8 locale, and is_alphanumeric adds a table
 * of ranges the C library leaves out.
 */
#include "utils/text.hpp"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <iterator>
#include <cwctype>

namespace pelmox {

namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The length a lead byte announces and the allowed range of the byte after it; 0 for bytes that never start a
// character (continuation bytes, C0/C1 overlong leads, F5 and above).
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // below A0 would be overlong
  if (b == 0xED) return {3, 0x80, 0x9F};  // above 9F would be a surrogate
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // above 8F would pass U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

using Decoded = Utf8Char;

Decoded decode_at(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // ASCII returns at once; an invalid result carries code point 0 and a length of at least one
  // covering the bytes consumed, so callers always advance.
  if (b0 < 0x80) return {b0, 1, true};
  Lead lead = lead_of(b0);
  if (lead.len == 0) return {0, 1, false};
  // The masks keep the lead's payload bits: 5, 4 or 3 for two-, three- or four-byte sequences. For
  // "é" (C3 A9): 0x03 << 6 | 0x29 = 0xE9.
  std::uint32_t cp = b0 & (lead.len == 2 ? 0x1F : lead.len == 3 ? 0x0F : 0x07);
  std::size_t n = 1;
  for (int k = 1; k < lead.len; ++k) {
    // A sequence cut off by the end of the text is invalid, with n counting the lead and the
    // continuation bytes seen so far, so the next decode starts at the first unread byte.
    if (i + n >= s.size()) return {0, n, false};
    auto b = static_cast<unsigned char>(s[i + n]);
    unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) return {0, n, false};
    cp = (cp << 6) | (b & 0x3F);
    ++n;
  }
  return {cp, n, true};
}

// A locale object of its own, so lower-casing never depends on (or changes) the process locale.
locale_t utf8_ctype() {
  // newlocale runs once; when the locale is missing it yields null, and callers then leave
  // non-ASCII characters unchanged or, in is_alphanumeric, consult only the table.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// General category No (other numbers: ², ½, ①, …), which the C library's alphanumeric class leaves out but
// Unicode counts as numeric. Unicode 14.
constexpr std::pair<std::uint32_t, std::uint32_t> kOtherNumbers[] = {
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x9F4, 0x9F9}, {0xB72, 0xB77}, {0xBF0, 0xBF2}, {0xC78, 0xC7E},
    {0xD58, 0xD5E}, {0xD70, 0xD78}, {0xF2A, 0xF33}, {0x1369, 0x137C}, {0x17F0, 0x17F9}, {0x19DA, 0x19DA},
    {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x215F}, {0x2189, 0x2189}, {0x2460, 0x249B},
    {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA830, 0xA835}, {0x10107, 0x10133}, {0x10175, 0x10178},
    {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF},
    {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF},
    {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E},
    {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4}, {0x16B5B, 0x16B61},
    {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

}  // namespace

Utf8Char utf8_char_at(std::string_view text, std::size_t i) {
  Utf8Char c = decode_at(text, i);
  // Invalid bytes read as U+FFFD with their own length, so a caller advancing by len never stalls.
  if (!c.valid) c.cp = 0xFFFD;
  return c;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (locale_t loc = utf8_ctype(); loc && iswalnum_l(static_cast<wint_t>(cp), loc)) return true;
  // upper_bound finds the first range starting above cp; cp is in the table when it lies within
  // the range just before that.
  auto it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), cp,
                             [](std::uint32_t c, const auto& range) { return c < range.first; });
  return it != std::begin(kOtherNumbers) && cp <= std::prev(it)->second;
}

std::size_t utf8_floor(std::string_view text, std::size_t max) {
  if (max >= text.size()) return text.size();
  if (!is_continuation(static_cast<unsigned char>(text[max]))) return max;
  // Look back for the lead byte of the character that `max` falls into.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    std::size_t p = max - back;
    auto b = static_cast<unsigned char>(text[p]);
    if (is_continuation(b)) continue;
    Decoded d = decode_at(text, p);
    // If the character starting at p runs past max, the cut moves to p and drops it whole. For
    // "aé" and max 2, p is 1, the length is 2, 1 + 2 > 2, so the floor is 1.
    return p + d.len > max ? p : max;
  }
  return max;  // a stray continuation byte stands alone
}

std::string utf8_prefix(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, utf8_floor(text, max)));
}

std::string truncate_str(std::string_view text, std::size_t max) {
  // Text that fits comes back whole; otherwise "..." follows the cut, so the result can be up to
  // three bytes longer than max.
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, utf8_floor(text, max)));
  out += "...";
  return out;
}

bool is_valid_utf8(std::string_view text) {
  Utf8Validator v;
  v.feed(text);
  return v.finish();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      // Each invalid run that decode_at reports becomes one U+FFFD, written as its three UTF-8
      // bytes.
      out += "\xEF\xBF\xBD";
    }
    i += d.len;
  }
  return out;
}

bool Utf8Validator::feed(std::string_view piece) {
  if (!ok_) return false;
  for (char ch : piece) {
    auto b = static_cast<unsigned char>(ch);
    if (need_ > 0) {
      // A byte outside the expected range fails the validator for good: ok_ stays false and later
      // feeds return false at once.
      if (b < lo_ || b > hi_) return ok_ = false;
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      continue;
    }
    if (b < 0x80) continue;
    Lead lead = lead_of(b);
    if (lead.len == 0) return ok_ = false;
    // need_, lo_ and hi_ carry an unfinished character over to the next piece, so a sequence split
    // across feed calls still validates.
    need_ = lead.len - 1;
    lo_ = lead.lo;
    hi_ = lead.hi;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  std::size_t i = 0, start = text.size(), end = 0;
  while (i < text.size()) {
    Decoded d = decode_at(text, i);
    // Invalid bytes count as content, so they are never trimmed.
    if (!d.valid || !is_white_space(d.cp)) {
      if (start == text.size()) start = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (start == text.size()) return text.substr(0, 0);
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values past U+10FFFF are written as U+FFFD, so the output stays valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_upper(std::string& out, std::uint32_t cp) {
  if (cp == 0xDF) {  // ß has no single upper-case letter
    out += "SS";
    return;
  }
  locale_t loc = utf8_ctype();
  if (cp < 0x80) {
    append_utf8(out, (cp >= 'a' && cp <= 'z') ? cp - 32 : cp);
  } else {
    append_utf8(out, loc ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp);
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_ctype();
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    Decoded d = decode_at(text, i);
    if (!d.valid) {
      // Invalid bytes are copied as they are rather than replaced, so lower-casing keeps the
      // input's bytes.
      out.append(text.substr(i, d.len));
    } else if (d.cp == 0x130) {
      out += "i\xCC\x87";  // capital I with dot above keeps its dot as a combining mark
    } else if (loc) {
      append_utf8(out, static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(d.cp), loc)));
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

// Only A..Z change; every other byte, UTF-8 included, is copied unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace pelmox
