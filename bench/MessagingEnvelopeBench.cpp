// The encrypted content of page messages: one message encrypted by a sending encrypt channel and
// decrypted by a receiving one (a channel pair over a wire that hands each sent message, as its own
// copy, to the listeners on the sender's thread), against the cipher library doing the same per-message
// work in the same process:
//   peer   a fresh random IV, AES-256-CBC with a new cipher context, EVP_EncodeBlock of IV and
//          ciphertext into strings; then EVP_DecodeBlock of both and AES-256-CBC decryption
// for contents of 200 B, 30 KB and 1 MiB. The ratio is our throughput over the peer's.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON -DTESSARIN_TESTS=ON
//   cmake --build build-bench --target bench_MessagingEnvelopeBench && build-bench/bench/bench_MessagingEnvelopeBench

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Base64Peer.h"
#include "bench/PeerRatio.h"
#include "messaging/EncryptMessageChannel.h"

namespace {

using bytes_t = std::vector<unsigned char>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// ---- the channel pair ------------------------------------------------------------------------------

class DirectWire : public messaging::presence_channel {
 public:
  messaging::subscription subscribe(const std::string& key, messaging::message_listener listener) override {
    listeners_[key] = std::move(listener);
    return {0, key};
  }
  void unsubscribe(const messaging::subscription&) override {}
  void publish(const messaging::message& msg) override {
    const auto found = listeners_.find(msg.context);
    if (found == listeners_.end()) return;
    messaging::message own(msg);
    found->second(own);
  }
  void set_error_handler(messaging::messaging_error_handler) override {}
  void clear_error_handler() override {}
  void start_listening() override {}
  void stop_listening() override {}
  void report_error(const messaging::messaging_error& error) override { throw std::runtime_error(error.text); }
  void configure(const Json::Value&) override {}

 private:
  std::map<std::string, messaging::message_listener> listeners_;
};

// ---- the peer --------------------------------------------------------------------------------------

using bench::peerDecode;
using bench::peerEncode;

bytes_t peerCipher(bool encrypt, const bytes_t& key, const unsigned char* iv, const unsigned char* in, std::size_t size) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  require(context != nullptr, "EVP_CIPHER_CTX_new");
  bytes_t out(size + 64);
  int length = 0, last = 0;
  const bool ok = EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(context, out.data(), &length, in, static_cast<int>(size)) == 1 &&
                  EVP_CipherFinal_ex(context, out.data() + length, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  require(ok, "AES-256-CBC");
  out.resize(static_cast<std::size_t>(length + last));
  return out;
}

struct peer_envelope {
  std::string iv;
  std::string cipherText;
};

std::string peerRoundTrip(const bytes_t& key, const std::string& plain) {
  unsigned char iv[16];
  require(RAND_bytes(iv, sizeof iv) == 1, "RAND_bytes");
  const bytes_t cipher = peerCipher(true, key, iv, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  const peer_envelope sent{peerEncode(iv, sizeof iv), peerEncode(cipher.data(), cipher.size())};

  const bytes_t ivBack = peerDecode(sent.iv);
  const bytes_t cipherBack = peerDecode(sent.cipherText);
  const bytes_t out = peerCipher(false, key, ivBack.data(), cipherBack.data(), cipherBack.size());
  return std::string(out.begin(), out.end());
}

std::string pageText(std::size_t size) {
  std::string text = "{\"files\":[";
  for (int i = 0; text.size() < size; ++i) text += "\"C:\\\\Users\\\\me\\\\Documents\\\\report-" + std::to_string(i) + ".pdf\",";
  text.resize(size);
  return text;
}

}  // namespace

int main() {
  const std::string keyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  bytes_t key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);

  auto wire = std::make_shared<DirectWire>();
  messaging::encrypt_message_channel sender(wire, "AES-256-CBC", keyText);
  messaging::encrypt_message_channel receiver(wire, "AES-256-CBC", keyText);
  const Json::Value on = [] {
    Json::Value options;
    options["encrypt"] = true;
    return options;
  }();
  sender.configure(on);
  receiver.configure(on);
  std::size_t received = 0;
  std::string* checkInto = nullptr;  // set for one untimed round trip per size
  receiver.subscribe("upload", [&](messaging::message& m) {
    received += m.content.size();
    if (checkInto) *checkInto = m.content;
  });

  std::printf("Encrypted page messages: encrypt channel to encrypt channel vs. the cipher library (AES-256-CBC + Base64)\n");
  const struct {
    const char* name;
    std::size_t size;
    int repeat;
  } sizes[] = {{"200 B", 200, 20000}, {"30 KB", 30000, 2000}, {"1 MiB", 1u << 20, 60}};
  bool met = true;
  for (const auto& s : sizes) {
    messaging::message msg;
    msg.type = "event";
    msg.context = "upload";
    msg.messageid = "00000000-0000-4000-8000-000000000000";
    msg.originator = "tessarin-app";
    msg.content = pageText(s.size);
    std::string ours;
    checkInto = &ours;
    sender.publish(msg);
    checkInto = nullptr;
    require(ours == msg.content, "our round trip");
    std::string peerResult;
    const auto result = bench::compare(
        std::string("encrypt + decrypt ") + s.name, [&] { sender.publish(msg); },
        [&] {
          peerResult = peerRoundTrip(key, msg.content);
          bench::keep(peerResult);
        },
        s.repeat, static_cast<double>(s.size));
    require(peerResult == msg.content, "the peer's round trip");
    if (s.size >= 30000 && result.ratio < 0.8) met = false;
  }
  require(received > 0, "nothing received");
  std::printf("target (ratio at least 0.8 for 30 KB and 1 MiB): %s\n", met ? "met" : "NOT met");
  return 0;
}
