#include "llm/line_splitter.hpp"

#include <cstdint>
#include <cstring>

#include "utils/text.hpp"

namespace pelmox {

namespace {

// No UTF-8 sequence contains an ASCII byte, so the runs of other bytes between ASCII ones can be checked on their
// own, and the ASCII between them (most of a JSON line) needs no more than a look at its top bits.
bool valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == n) return true;
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(s[run]) >= 0x80) ++run;
    if (!is_valid_utf8(s.substr(i, run - i))) return false;
    i = run;
  }
  return true;
}

// Checking is cheaper than rebuilding, and nearly every line a provider sends is valid.
std::string decoded(std::string_view line) {
  return valid_utf8(line) ? std::string(line) : lossy_utf8(line);
}

}  // namespace

Status LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  if (failed_) return Error("stream line exceeds " + std::to_string(max_line_) + " bytes");
  // Only the new bytes are searched, so a long line arriving in many pieces costs linear time.
  std::size_t start = 0;
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (buf_.size() + (nl - start) > max_line_) break;
    std::string_view piece = bytes.substr(start, nl - start);
    if (buf_.empty()) {
      // Most lines lie within one piece: decoded straight from it, without passing through the buffer.
      lines.push_back(decoded(piece));
    } else {
      buf_.append(piece);
      lines.push_back(decoded(buf_));
      buf_.clear();
    }
  }
  std::string_view rest = bytes.substr(std::min(start, bytes.size()));
  if (rest.find('\n') != std::string_view::npos || buf_.size() + rest.size() > max_line_) {
    failed_ = true;
    buf_.clear();
    return Error("stream line exceeds " + std::to_string(max_line_) + " bytes");
  }
  buf_.append(rest);
  return ok_status();
}

std::string LineSplitter::take_rest() {
  std::string rest = decoded(buf_);
  buf_.clear();
  return rest;
}

}  // namespace pelmox
