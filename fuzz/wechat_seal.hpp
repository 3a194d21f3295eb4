#pragma once
// Sealing a callback payload as the WeChat Work platform does, for the fuzz targets that open what it sends: 16
// random bytes, the message length in 32 big-endian bits, the message, the receive id, PKCS#7 padding to 32-byte
// blocks, AES-256-CBC under the key with its first 16 bytes as the IV, then base64.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "wechat_work/crypto.hpp"

namespace fuzz {

// The platform's sample key and the token the targets sign with.
inline constexpr const char* kAesKey = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";
inline constexpr const char* kToken = "QDG6eK";

inline pelmox::WeChatWorkConfig wechat_config() {
  pelmox::WeChatWorkConfig c;
  c.enable = true;
  c.corp_id = "wx5823bf96d3bd56c7";
  c.agent_id = 1000002;
  c.secret = "secret";
  c.token = kToken;
  c.encoding_aes_key = kAesKey;
  return c;
}

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// AES-256-CBC without padding of whole 16-byte blocks, base64-encoded.
inline std::string encrypt_blocks(std::string_view plain) {
  static const std::string key = *pelmox::base64_decode_strict(std::string(kAesKey) + "=", true);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  out.resize(static_cast<std::size_t>(n + tail));
  return base64(out);
}

inline std::string seal(std::string_view message, std::string_view receive_id,
                        std::string_view random16 = "0123456789abcdef") {
  std::string plain(random16.substr(0, 16));
  plain.resize(16, 'r');
  const auto len = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<char>((len >> shift) & 0xFF));
  plain.append(message);
  plain.append(receive_id);
  const std::size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  return encrypt_blocks(plain);
}

}  // namespace fuzz
