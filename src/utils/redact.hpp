#pragma once
// Making outside values safe to write into a log line or the banner: credentials in URLs hidden, control
// characters escaped so that no value can start a line of its own.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace pelmox {

// The URL with the user-information part ("user:pw@") and the values of query parameters named, without regard
// to case, key, api_key, apikey, token, access_token, secret, corpsecret or password written as "***". Text that
// is not a URL comes back unchanged but for control characters (see escape_control).
std::string redact_url(std::string_view url);

// CR, LF, ESC and every other C0 control character and DEL written as "\r", "\n", "\t" or "\xNN"; the C1
// controls (U+0080..U+009F) and the line and paragraph separators U+2028, U+2029 as "\uNNNN". The backslash
// itself stays as it is. Everything else, UTF-8 included, is kept.
std::string escape_control(std::string_view text);

}  // namespace pelmox
