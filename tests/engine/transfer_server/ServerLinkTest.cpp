// The test server's link to a client that went away: its writes fail, plain and under TLS, and the
// process lives on with SIGPIPE's default disposition (a signal would end the whole test program).
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/engine/transfer_server/ServerCredentials.h"
#include "tests/engine/transfer_server/ServerLink.h"

namespace {

// SIGPIPE back at its default and unblocked in this thread for the test, as in a program that never
// touched it (a library of the test program blocks it in the main thread when it loads).
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, &before_);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, &mask_);
  }
  ~DefaultSigpipe() {
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    sigaction(SIGPIPE, &before_, nullptr);
  }

 private:
  struct sigaction before_ = {};
  sigset_t mask_;
};

}  // namespace

TEST(ServerLink, WritesToAClientThatWentAwayFailWithoutSigpipe) {
  const DefaultSigpipe standard;
  const ServerCredentials credentials;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets), 0);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    ServerLink link(sockets[0], stop[0]);
    if (tls) {
      // The client's side of the handshake, then it goes away.
      std::thread client([&] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, sockets[1]);
        // The client's socket is non-blocking too: retry until the handshake ends.
        for (int result = SSL_connect(ssl); result != 1; result = SSL_connect(ssl)) {
          const int kind = SSL_get_error(ssl, result);
          if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
          std::this_thread::yield();
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
      });
      std::string error;
      ASSERT_TRUE(link.acceptTls(credentials.context(false), "DEFAULT", error)) << error;
      client.join();
    }
    ::close(sockets[1]);
    const std::string block(1 << 16, 'x');
    bool written = true;
    for (int i = 0; i < 64 && written; ++i) written = link.write(block);
    EXPECT_FALSE(written);
    ::close(stop[0]);
    ::close(stop[1]);
  }
}
