// Opening what arrives at the WeChat Work callback, under a fixed key: any ciphertext text, any bytes behind the
// base64 (so the padding and framing checks are reached), any signature give the message or the error, never a
// crash; a message sealed as the platform seals it opens to itself; strict base64 takes only what an encoder writes.
//
// Input: the first byte picks the mode, the rest is its material.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/text.hpp"
#include "wechat_seal.hpp"
#include "wechat_work/crypto.hpp"

namespace {

using pelmox::WeChatCrypto;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "callback_decrypt_fuzz: %s\n", what);
  std::abort();
}

const WeChatCrypto& crypto() {
  static const WeChatCrypto c = *WeChatCrypto::create(fuzz::wechat_config());
  return c;
}

void check_opened(const pelmox::Result<pelmox::DecryptedPayload>& opened) {
  if (opened && (!pelmox::is_valid_utf8(opened->message) || !pelmox::is_valid_utf8(opened->receive_id)))
    fault("an opened payload that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {  // the Encrypt text as sent, with a signature over it
      check_opened(crypto().decrypt(rest));
      const std::string sig = pelmox::callback_signature(fuzz::kToken, "1409659000", "263014780", rest);
      if (!crypto().verify_signature(sig, "1409659000", "263014780", rest)) fault("a right signature refused");
      std::string wrong = sig;
      if (!wrong.empty()) wrong[0] = wrong[0] == '0' ? '1' : '0';
      if (crypto().verify_signature(wrong, "1409659000", "263014780", rest)) fault("a wrong signature accepted");
      (void)crypto().verify_signature(rest, rest, rest, rest);
      break;
    }
    case 1:  // any ciphertext bytes, properly base64-encoded
      check_opened(crypto().decrypt(fuzz::base64(rest)));
      break;
    case 2: {  // any plaintext blocks (padding and framing as they come), encrypted
      std::string plain(rest);
      plain.resize((plain.size() + 15) / 16 * 16, '\0');
      check_opened(crypto().decrypt(fuzz::encrypt_blocks(plain)));
      break;
    }
    default: {  // a sealed message opens to itself; the first NUL splits message and receive id
      const auto cut = rest.find('\0');
      const std::string_view message = rest.substr(0, cut);
      const std::string_view receive_id = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      auto opened = crypto().decrypt(fuzz::seal(message, receive_id));
      check_opened(opened);
      const bool utf8 = pelmox::is_valid_utf8(message) && pelmox::is_valid_utf8(receive_id);
      if (opened.ok() != utf8) fault("a sealed payload refused, or one that is not UTF-8 opened");
      if (opened && (opened->message != message || opened->receive_id != receive_id))
        fault("the round trip changed it");
      break;
    }
  }
  // Strict base64 takes only canonical text, so encoding what it decoded gives the text back.
  if (auto bytes = pelmox::base64_decode_strict(rest); bytes && fuzz::base64(*bytes) != rest)
    fault("strict base64 took a text no encoder writes");
  return 0;
}
