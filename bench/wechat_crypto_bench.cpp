// How fast a message callback is opened: the signature check and the decryption of a 2 KB message, as every
// POST /wechat/callback does before anything else. One core, no network. The payload is sealed here by the
// platform's scheme (random bytes, length, message, receive id, padding to 32-byte blocks, AES-256-CBC with the
// key's first 16 bytes as IV), since the program itself never encrypts.
//
// Prints Markdown table rows: | measure | result | target |.

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "wechat_work/crypto.hpp"

namespace {

// CPU time of this thread: the figure is per core, and a machine shared with other work does not halve it.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};
constexpr int kRuns = 7;  // best of, each at least kMinRun long
constexpr auto kMinRun = std::chrono::milliseconds(300);

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string seal(const std::string& key43, const std::string& message, const std::string& receive_id) {
  auto key = pelmox::base64_decode_strict(key43 + "=", true).value();
  std::string plain(16, 'r');
  const auto len = static_cast<std::uint32_t>(message.size());
  for (int shift : {24, 16, 8, 0}) plain.push_back(static_cast<char>((len >> shift) & 0xFF));
  plain += message + receive_id;
  const std::size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  std::string cipher(plain.size() + 16, '\0');
  int a = 0, b = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &a,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<std::size_t>(a + b));
  return base64(cipher);
}

}  // namespace

int main() {
  const std::string key = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";
  pelmox::WeChatWorkConfig config{.enable = true, .corp_id = "wx5823bf96d3bd56c7", .secret = "s",
                                  .token = "QDG6eK", .encoding_aes_key = key};
  const auto crypto = pelmox::WeChatCrypto::create(config).value();
  std::string message = "<xml><ToUserName><![CDATA[wx5823bf96d3bd56c7]]></ToUserName><Content><![CDATA[";
  while (message.size() < 2048 - 30) message += "数据";
  message += "]]></Content></xml>";
  const std::string encrypted = seal(key, message, config.corp_id);
  const std::string signature = pelmox::callback_signature(config.token, "1409659813", "1372623149", encrypted);

  double best = 0;
  std::size_t checked = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::size_t ops = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    do {
      for (int i = 0; i < 256; ++i, ++ops) {
        if (!crypto.verify_signature(signature, "1409659813", "1372623149", encrypted)) return 1;
        auto opened = crypto.decrypt(encrypted);
        if (!opened.ok() || opened->message.size() != message.size()) return 1;
        checked += opened->message.size();
      }
      elapsed = Clock::now() - start;
    } while (elapsed < kMinRun);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    best = std::max(best, static_cast<double>(ops) * static_cast<double>(message.size()) / seconds / 1e6);
  }
  std::printf("| WeChat callback: signature check + decryption of a %zu-byte message, one core | %.0f MB/s | ≥ 100 MB/s |\n",
              message.size(), best);
  return checked > 0 ? 0 : 1;
}
