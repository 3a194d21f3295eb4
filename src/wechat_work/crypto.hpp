#pragma once
// Checking and opening what WeChat Work sends to the callback: the SHA-1 signature over the sorted token,
// timestamp, nonce and ciphertext, and the AES-256-CBC payload framed as 16 random bytes, a big-endian 32-bit
// message length, the message and the receive id. The program never encrypts (replies go out through the
// message API), so only the receiving half of the scheme is here.
//
// Every failure is a text (below); nothing is logged here and nothing outlives a call but the key.
//   build:   "EncodingAESKey must be 43 characters, got {}" (bytes), "Failed to decode EncodingAESKey: {}",
//            "Decoded AES key must be 32 bytes, got {}"
//   decrypt: "Base64 decode failed: {}", "AES decrypt failed: Unpad Error" (not whole 16-byte blocks, no block,
//            or padding that is not PKCS#7 over 32-byte blocks), "Decrypted data too short: {} bytes",
//            "msg_len {} exceeds remaining data {}", "UTF-8 decode failed: {}", "UTF-8 decode receiveid: {}"
//
// Thread-safety: a WeChatCrypto is immutable after building; its members may be called from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "utils/result.hpp"

namespace pelmox {

// Strict base64 with the standard alphabet: the length a multiple of four, "=" only as one or two final
// characters, no white space. `ignore_spare_bits` accepts a last character whose bits beyond the data are not
// zero (the EncodingAESKey's 43rd character carries two such bits); otherwise such text is refused, as it is not
// what any encoder writes. The error is a description of the first fault.
Result<std::string> base64_decode_strict(std::string_view text, bool ignore_spare_bits = false);

struct DecryptedPayload {
  std::string message;
  std::string receive_id;
};

class WeChatCrypto {
 public:
  // The key from the section's 43-character encoding_aes_key, with copies of its token and corp_id.
  static Result<WeChatCrypto> create(const WeChatWorkConfig& config);

  // True exactly when `msg_signature` is the lowercase hexadecimal SHA-1 of the four texts sorted bytewise and
  // joined without separator. Timestamps are not compared with the clock.
  bool verify_signature(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                        std::string_view encrypted) const;

  // The message and the receive id inside a base64 payload. The receive id is not compared with corp_id.
  Result<DecryptedPayload> decrypt(std::string_view encrypted) const;

  const std::string& token() const { return token_; }
  const std::string& corp_id() const { return corp_id_; }

 private:
  WeChatCrypto() = default;

  std::array<unsigned char, 32> aes_key_{};  // bytes 0-15 are the initialisation vector too
  std::string token_;
  std::string corp_id_;
};

// The lowercase hexadecimal SHA-1 of the four texts sorted bytewise and joined (what verify_signature expects).
std::string callback_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                               std::string_view encrypted);

}  // namespace pelmox
