/*
 * Unwraps WeChat Work callback payloads. A strict base64 decoder feeds both the 43-character
 * EncodingAESKey and the encrypted payloads. callback_signature makes the SHA-1 hex over the
 * sorted token, timestamp, nonce and ciphertext. A WeChatCrypto from create holds the 32-byte key,
 * the token and the corporation id, and uses them in verify_signature and decrypt. decrypt runs
 * AES-256-CBC without OpenSSL padding, checks the 32-byte-block padding itself, then splits the
 * plaintext into a 16-byte random prefix, a 4-byte big-endian length, the message and the trailing
 * receive id.
 */
#include "wechat_work/crypto.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "utils/text.hpp"

namespace pelmox {
namespace {

// A 32-byte key takes 43 base64 characters without its "=" padding.
constexpr std::size_t kKeyChars = 43;
constexpr std::size_t kBlock = 16;
// The scheme pads to 32-byte blocks although AES works on 16, so OpenSSL's own padding check (16) would refuse
// valid payloads; padding is switched off there and checked here.
constexpr std::size_t kPadBlock = 32;
// The message length is read from bytes 16 to 19 as a big-endian number.
constexpr std::size_t kHeader = 20;  // 16 random bytes and the 4-byte length

// Alphabet value of each byte; 64 marks "=", 255 anything else.
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  // Every byte starts as 255, so anything outside the 64-character alphabet and "=" is refused in
  // decoding.
  std::array<std::uint8_t, 256> t{};
  t.fill(255);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  t['='] = 64;
  return t;
}();

// The offending byte is shown in hex, never as raw text, so control bytes cannot reach the
// message.
std::string invalid_byte(unsigned char c, std::size_t at) {
  return fmt::format("invalid byte 0x{:02X} at offset {}", c, at);
}

// Where a text stops being UTF-8, for the failure's description.
std::string utf8_fault(std::string_view text) {
  // Bytes are fed one at a time; valid_up_to marks the end of the last whole character seen before
  // the validator rejects a byte.
  Utf8Validator v;
  std::size_t valid_up_to = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!v.feed(text.substr(i, 1))) break;
    // A character is complete when the validator expects nothing more; count only whole characters.
    if (v.finish()) valid_up_to = i + 1;
  }
  if (valid_up_to == text.size()) return "incomplete UTF-8 sequence at the end";
  return fmt::format("invalid UTF-8 sequence at byte {}", valid_up_to);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<std::string> base64_decode_strict(std::string_view text, bool ignore_spare_bits) {
  // Unpadded input is refused outright: "abc" fails here, while the key is decoded only after
  // create appends "=".
  if (text.size() % 4 != 0) return Error(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    // Both markers, 64 for "=" and 255 for an unknown byte, are at least 64, so an OR below 64
    // proves that all four are data characters.
    if ((a | b | c | d) < 64) {  // the common case: four data characters
      const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v));
      continue;
    }
    const std::uint8_t q[4] = {a, b, c, d};
    for (std::size_t k = 0; k < 4; ++k)
      if (q[k] == 255) return Error(invalid_byte(in[i + k], i + k));
    const bool last = i + 4 == n;
    // Padding: only in the final group, as "x==" or "xx=" after at least two data characters.
    std::size_t data = 4;
    // "xx==" leaves two data characters and one output byte, "xxx=" three and two bytes; "x==="
    // counts two, and its "=" in the second place is refused as misplaced.
    if (d == 64) data = c == 64 ? 2 : 3;
    for (std::size_t k = 0; k < data; ++k)
      if (q[k] == 64) return Error(fmt::format("misplaced padding at offset {}", i + k));
    // Padding in any group but the last is refused at its first "=" position.
    if (!last && data < 4) return Error(fmt::format("misplaced padding at offset {}", i + data));
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                            (std::uint32_t(data > 2 ? c : 0) << 6);
    // The bits not used by the last data character must be zero unless the caller waives this: its
    // low four bits for two data characters, its low two bits for three.
    const std::uint32_t spare = data == 2 ? (b & 0x0F) : (c & 0x03);
    if (spare != 0 && !ignore_spare_bits)
      return Error(fmt::format("non-zero spare bits in the last character at offset {}", i + data - 1));
    out.push_back(static_cast<char>(v >> 16));
    if (data == 3) out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

std::string callback_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                               std::string_view encrypted) {
  // The views borrow the callers' strings, which outlive the call.
  std::array<std::string_view, 4> parts = {token, timestamp, nonce, encrypted};
  // string_view compares as unsigned bytes (char_traits<char>), a prefix first.
  std::sort(parts.begin(), parts.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // An empty result never matches, because verify_signature rejects an empty expected value.
  if (!ok) return {};  // matches no signature
  static constexpr char kHex[] = "0123456789abcdef";
  // Each digest byte becomes two lower-case hex digits, so SHA-1's 20 bytes give 40 characters.
  std::string hex(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

Result<WeChatCrypto> WeChatCrypto::create(const WeChatWorkConfig& config) {
  const std::string& text = config.encoding_aes_key;
  if (text.size() != kKeyChars)
    return Error(fmt::format("EncodingAESKey must be 43 characters, got {}", text.size()));
  // 43 characters plus "=" make 11 groups, 10 full ones and a last one with three data characters,
  // which give 30 + 2 = 32 bytes. The last character's two spare bits are ignored.
  auto key = base64_decode_strict(text + "=", /*ignore_spare_bits=*/true);
  if (!key) return Error("Failed to decode EncodingAESKey: " + key.error().message);
  if (key->size() != 32) return Error(fmt::format("Decoded AES key must be 32 bytes, got {}", key->size()));
  WeChatCrypto c;
  std::copy(key->begin(), key->end(), c.aes_key_.begin());
  // The temporary copy of the key is wiped once it sits in aes_key_.
  OPENSSL_cleanse(key->data(), key->size());
  c.token_ = config.token;
  c.corp_id_ = config.corp_id;
  return c;
}

bool WeChatCrypto::verify_signature(std::string_view msg_signature, std::string_view timestamp,
                                    std::string_view nonce, std::string_view encrypted) const {
  const std::string expected = callback_signature(token_, timestamp, nonce, encrypted);
  // Unequal lengths are refused first, because CRYPTO_memcmp compares a fixed number of bytes from
  // both sides.
  if (expected.empty() || expected.size() != msg_signature.size()) return false;
  // Constant time: how much of a forged signature matched is not revealed by the time taken.
  return CRYPTO_memcmp(expected.data(), msg_signature.data(), expected.size()) == 0;
}

Result<DecryptedPayload> WeChatCrypto::decrypt(std::string_view encrypted) const {
  auto cipher = base64_decode_strict(encrypted);
  if (!cipher) return Error("Base64 decode failed: " + cipher.error().message);
  const Error unpad("AES decrypt failed: Unpad Error");
  // Any ciphertext that is empty or not a whole number of 16-byte AES blocks gets the same unpad
  // error as a failed decryption.
  if (cipher->empty() || cipher->size() % kBlock != 0) return unpad;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // OpenSSL may write up to one block more than its input, so the buffer is sized for that; it is
  // cut to the bytes actually written afterwards.
  std::string plain(cipher->size() + kBlock, '\0');
  int written = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The same key pointer serves as the IV, so the key's first 16 bytes are the CBC IV.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aes_key_.data(), aes_key_.data()) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(cipher->data()),
                        static_cast<int>(cipher->size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) == 1;
  if (!ok) return unpad;
  plain.resize(static_cast<std::size_t>(written + tail));

  const std::size_t pad = static_cast<unsigned char>(plain.back());
  // The last byte gives the pad length; it must lie between 1 and 32, no longer than the
  // plaintext, and every pad byte must equal it. For example, a 48-byte plaintext ending in
  // sixteen 0x10 bytes keeps 32 bytes.
  if (pad < 1 || pad > kPadBlock || pad > plain.size()) return unpad;
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != pad) return unpad;
  plain.resize(plain.size() - pad);

  if (plain.size() < kHeader) return Error(fmt::format("Decrypted data too short: {} bytes", plain.size()));
  const auto* b = reinterpret_cast<const unsigned char*>(plain.data()) + 16;
  const std::uint32_t msg_len = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
  const std::size_t remaining = plain.size() - kHeader;
  // The length is checked against what is left after the header, so a forged length cannot read
  // past the plaintext; everything after the message is the receive id.
  if (msg_len > remaining) return Error(fmt::format("msg_len {} exceeds remaining data {}", msg_len, remaining));

  DecryptedPayload p;
  p.message.assign(plain, kHeader, msg_len);
  p.receive_id.assign(plain, kHeader + msg_len);
  // Both parts must be valid UTF-8; the error names which part failed and where.
  if (!is_valid_utf8(p.message)) return Error("UTF-8 decode failed: " + utf8_fault(p.message));
  if (!is_valid_utf8(p.receive_id)) return Error("UTF-8 decode receiveid: " + utf8_fault(p.receive_id));
  return p;
}

}  // namespace pelmox
