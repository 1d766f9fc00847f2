// The engine's TLS layer (chssl) over a transport that hands over the server's records cut anywhere:
// a handshake with an in-process TLS server (TLS 1.2 or 1.3, the engine's encryption mode 0) whose
// bytes reach the client in pieces of 1 to 64 bytes (or more) as the input says, then an echo of the
// input's data; on the input's choice one byte of what the server sends is changed on the way. The
// transport is a BIO pair; its waits (chssl's seam) pass the bytes on and run a virtual clock, so no
// input waits out a real time.
//
// Properties:
// - records cut at any byte make no difference: an unchanged stream always completes the handshake,
//   verifies the server and carries the data both ways unchanged;
// - a changed byte ends in a clean refusal or, where the change does not matter, in the same result:
//   the handshake fails with an error code, or the data that arrives is the data sent (never other
//   bytes), and every call returns within the deadline of the virtual clock;
// - every log line is one line.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/chssl.h"
#include "fuzz/EngineLogCheck.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/TlsFuzzPki.h"

namespace {

int64_t g_now = 1000000000;

struct Pump {
  FuzzedDataProvider* input = nullptr;
  BIO* network = nullptr;  // the far end of the client's BIO pair
  SSL* server = nullptr;
  BIO* serverIn = nullptr;   // what the server reads
  BIO* serverOut = nullptr;  // what the server writes
  std::string toClient;      // server bytes not yet handed over
  std::size_t handedOver = 0;
  std::size_t changeAt = SIZE_MAX;
  uint8_t changeBy = 0;
  std::string echoed;  // what the server read of the client's data
  int rounds = 0;

  // Moves the client's bytes to the server and lets it act (handshake, then echo); true when anything
  // moved.
  bool serve() {
    bool moved = false;
    char buffer[16384];
    for (int n; (n = BIO_read(network, buffer, sizeof buffer)) > 0;) {
      BIO_write(serverIn, buffer, n);
      moved = true;
    }
    if (!SSL_is_init_finished(server)) {
      SSL_do_handshake(server);
    } else {
      for (int n; (n = SSL_read(server, buffer, sizeof buffer)) > 0;) {
        echoed.append(buffer, static_cast<std::size_t>(n));
        SSL_write(server, buffer, n);
      }
    }
    for (int n; (n = BIO_read(serverOut, buffer, sizeof buffer)) > 0;) {
      toClient.append(buffer, static_cast<std::size_t>(n));
      moved = true;
    }
    return moved;
  }

  // Hands the client the next piece of the server's bytes; true when it handed any.
  bool handOver() {
    if (toClient.empty()) return false;
    const std::size_t most = input->ConsumeBool() ? 64 : 16384;
    std::size_t n = std::min(toClient.size(), input->ConsumeIntegralInRange<std::size_t>(1, most));
    if (BIO_ctrl_get_write_guarantee(network) < n) n = BIO_ctrl_get_write_guarantee(network);
    if (n == 0) return false;
    std::string piece = toClient.substr(0, n);
    if (changeAt >= handedOver && changeAt < handedOver + n) piece[changeAt - handedOver] ^= static_cast<char>(changeBy | 1);
    BIO_write(network, piece.data(), static_cast<int>(n));
    toClient.erase(0, n);
    handedOver += n;
    return true;
  }
};

Pump* g_pump = nullptr;

int64_t now_us(void*) { return g_now; }

// The transport wait: 0 ready, 1 timed out (the virtual clock jumps by the wait).
int32_t wait(void*, BIO*, int32_t, int32_t timeout_ms) {
  Pump& p = *g_pump;
  if (++p.rounds > 20000) {  // a loop without end would be a finding of its own
    FUZZ_CHECK(false);
  }
  const bool served = p.serve();
  if (p.handOver() || served) return 0;
  g_now += static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : 1) * 1000;
  return 1;
}


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sys_thread_register();
  fuzz::TlsPki::get();
  static const chssl_time_source source{now_us, wait, nullptr};
  chssl_set_time_source(&source);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int version = input.ConsumeBool() ? TLS1_3_VERSION : TLS1_2_VERSION;
  const bool change = input.ConsumeIntegralInRange<int>(0, 3) == 0;
  const std::size_t changeAt = input.ConsumeIntegralInRange<std::size_t>(0, 6000);
  const uint8_t changeBy = input.ConsumeIntegral<uint8_t>();
  const std::string message = input.ConsumeRandomLengthString(2048) + "!";

  static SSL_CTX* serverContexts[2] = {fuzz::tlsServerContext(TLS1_2_VERSION), fuzz::tlsServerContext(TLS1_3_VERSION)};
  static SSL_CTX* clientContext = [] {
    SSL_CTX* context = chssl_ctx_new(nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), fuzz::TlsPki::get().root);
    return context;
  }();

  Pump pump;
  pump.input = &input;
  pump.changeAt = change ? changeAt : SIZE_MAX;
  pump.changeBy = changeBy;
  BIO* client = nullptr;
  BIO_new_bio_pair(&client, 0, &pump.network, 0);
  pump.server = SSL_new(serverContexts[version == TLS1_3_VERSION ? 1 : 0]);
  pump.serverIn = BIO_new(BIO_s_mem());
  pump.serverOut = BIO_new(BIO_s_mem());
  SSL_set_bio(pump.server, pump.serverIn, pump.serverOut);
  SSL_set_accept_state(pump.server);
  g_pump = &pump;

  tecl_callbacks callbacks{};
  callbacks.log = {log_store_text_callback, fuzz::oneLineLogStore()};
  int32_t root_depth = -1;
  uint8_t verified = 0xFF;
  chssl_verify_ctx verify{&root_depth, "control", "localhost", &verified, 1, &callbacks};
  chssl_state state{};
  state.trace = 1;
  FUZZ_CHECK(chssl_new(clientContext, client, &state.ssl, &verify, 0, "control") == 0);

  int32_t error = 0;
  const int64_t deadline = g_now + 30000000;
  const int32_t done = chssl_handshake(&verify, &state, deadline, client, &error);
  if (!change) FUZZ_CHECK(done == 1 && verified == 1);
  if (done == 0) FUZZ_CHECK(error != 0);
  if (done == 1) {
    // The data out and back, through the same cut transport.
    int32_t written = 0;
    for (int attempt = 0; written < static_cast<int32_t>(message.size()) && attempt < 1000; ++attempt) {
      const int32_t n = chssl_write(&verify, &state, message.data() + written,
                                    static_cast<int32_t>(message.size()) - written, client, &error, deadline);
      if (n > 0) written += n;
      else if (err_number(error) != CHSSL_ERR_WOULD_BLOCK || wait(nullptr, client, 1, 1000) == 1) break;
    }
    std::string back;
    char buffer[4096];
    for (int attempt = 0; back.size() < message.size() && attempt < 5000; ++attempt) {
      const int32_t n = chssl_read(&verify, &state, buffer, sizeof buffer, client, &error, deadline);
      if (n > 0) {
        back.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || err_number(error) != CHSSL_ERR_WOULD_BLOCK || wait(nullptr, client, 0, 1000) == 1) {
        break;
      }
    }
    FUZZ_CHECK(message.compare(0, back.size(), back) == 0);  // never other bytes
    FUZZ_CHECK(pump.echoed.size() <= message.size() && message.compare(0, pump.echoed.size(), pump.echoed) == 0);
    if (!change) FUZZ_CHECK(back == message);
  }
  SSL_free(state.ssl);
  SSL_free(pump.server);
  BIO_free(client);
  BIO_free(pump.network);
  g_pump = nullptr;
  ERR_clear_error();
  return 0;
}
