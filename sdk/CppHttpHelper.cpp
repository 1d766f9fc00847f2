// The one translation unit of the SDK that holds Boost.Asio: the one-request HTTPS clients behind
// CppHttpHelper. Every operation runs asynchronously on the client's own I/O context, driven by the
// calling thread for at most the time left of the request's limit; an operation still pending then is
// aborted by closing the socket, which makes it a time-out. To the caller the client is blocking.

#include "sdk/CppHttpHelper.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <atomic>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "http/CertificateVerification.h"
#include "logging/Logger.h"
#include "sdk/HttpResponseParser.h"
#include "sdk/WebApiSettings.h"

namespace Plx {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using boost::system::system_error;

constexpr const char* kCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:"
    "AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "AES128-GCM-SHA256:AES128-SHA256:AES128-SHA";
// A head longer than this is refused: a peer that never ends its head must not fill the memory.
constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

bool isHttps(const std::string& scheme) {
  static const std::string kHttps = "HTTPS";
  if (scheme.size() != kHttps.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(scheme[i])) != kHttps[i]) return false;
  }
  return true;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// host, in brackets when it is an IPv6 literal.
std::string hostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string sslError(const char* operation) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return std::string(operation) + ": " + (reason != nullptr ? reason : "unknown error");
}

// The request as sent: request line, Host (with the port unless 443), the stored headers, Accept
// unless one is stored, Content-Length with a body, Connection: close, the empty line, the body.
std::string requestText(const HttpRequest& request, const std::string& method) {
  std::string text = method + " " + request.url.path + " HTTP/1.1\r\n";
  text += "Host: " + hostText(request.url.host);
  if (request.url.port != 443) text += ":" + std::to_string(request.url.port);
  text += "\r\n";
  for (const auto& header : request.headers) text += header.first + ": " + header.second + "\r\n";
  if (request.headers.count("accept") == 0) text += "Accept: */*\r\n";
  if (!request.body.empty()) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += request.body;
  return text;
}

// Adds the first certificate of the trust anchor file to the context's store, or the system's CA
// bundle when none is provisioned.
void addTrustAnchor(ssl::context& context) {
  const std::string file = webApiSettings().trustAnchorFile;
  if (file.empty()) {
    // Once for each setting without an anchor, not once for the process: a host that provisions one
    // and later takes it away is told again.
    static std::atomic<unsigned long long> toldFor{~0ull};
    const unsigned long long generation = webApiSettingsGeneration();
    if (toldFor.exchange(generation) != generation) {
      auto log = logger::get_logger("CppHttpHelper");
      if (log->is_enabled(logger::info))
        log->info("No trust anchor is provisioned; the HTTPS client trusts the system's CA bundle");
    }
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) throw system_error(ec, "add_certificate_authority");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in) throw std::runtime_error("add_certificate_authority: cannot read " + file);
  const std::string text = pem.str();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                 &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!certificate || X509_STORE_add_cert(SSL_CTX_get_cert_store(context.native_handle()), certificate.get()) != 1)
    throw std::runtime_error(sslError("add_certificate_authority") + " (" + file + ")");
}

std::shared_ptr<ssl::context> createContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (SSL_CTX_set_cipher_list(context->native_handle(), kCipherList) != 1)
    throw std::runtime_error(sslError("context"));
  addTrustAnchor(*context);
  return context;
}

using TlsStream = ssl::stream<tcp::socket>;

class IHttpClientImpl {
 public:
  virtual ~IHttpClientImpl() = default;
  virtual HttpResponse sendRequest(const std::string& requestText) = 0;

 protected:
  virtual void execute() = 0;
};

// One request over a stream of StreamType (the TLS stream over a TCP socket): the buffers, the I/O
// context and the deadline, the exchange and the body reading.
template <typename StreamType>
class AbstractBoostHttpClientImpl : public IHttpClientImpl {
 public:
  AbstractBoostHttpClientImpl(const HttpRequest& request, std::chrono::milliseconds limit)
      : request_(request), target_(request.url), deadline_(Clock::now() + limit) {}

  HttpResponse sendRequest(const std::string& requestText) override {
    requestBuffer_ += requestText;
    execute();
    if (bodyError_) std::rethrow_exception(bodyError_);
    return response_;
  }

 protected:
  // Drives the I/O context until done or the deadline; an operation still pending then is aborted by
  // closing the socket and reported as a time-out.
  error_code await(const bool& done, const error_code& result) {
    io_.restart();
    const auto left = deadline_ - Clock::now();
    if (left > Clock::duration::zero()) io_.run_for(left);
    if (done) return result;
    error_code ignored;
    stream_->lowest_layer().close(ignored);
    io_.restart();
    io_.run();
    return asio::error::timed_out;
  }

  template <typename Stream>
  void writeAll(Stream& stream, const std::string& bytes) {
    bool done = false;
    error_code result;
    asio::async_write(stream, asio::buffer(bytes), [&](const error_code& ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (const error_code ec = await(done, result)) throw system_error(ec, "write");
  }

  // Appends what arrives to the response buffer; false at the end of the stream (also a TLS short
  // read: the server closed without a close notification).
  template <typename Stream>
  bool readSome(Stream& stream) {
    char chunk[16384];
    bool done = false;
    error_code result;
    std::size_t got = 0;
    stream.async_read_some(asio::buffer(chunk), [&](const error_code& ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    const error_code ec = await(done, result);
    responseBuffer_.append(chunk, got);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return false;
    if (ec) throw system_error(ec, "read");
    return true;
  }

  // Reads and parses the head; the bytes after it stay in the response buffer.
  template <typename Stream>
  void readHead(Stream& stream) {
    std::size_t end;
    while ((end = httpHeadEnd(responseBuffer_)) == std::string::npos) {
      if (responseBuffer_.size() > kMaxHeadBytes) throw system_error(asio::error::message_size, "read");
      if (!readSome(stream)) throw system_error(asio::error::eof, "read");
    }
    parseHttpHead(responseBuffer_.substr(0, end), response_);
    responseBuffer_.erase(0, end);
  }

  template <typename Stream>
  void readBody(Stream& stream) {
    const uint16_t status = response_.status;
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
      responseBuffer_.clear();
    } else if (isChunkedResponse(response_)) {
      // Decoding errors are the chunked body's own, handed out unwrapped after the exchange.
      ChunkedBodyDecoder decoder;
      try {
        bool open = true;
        while (!decoder.feed(responseBuffer_, !open)) open = readSome(stream);
        response_.body = decoder.body();
      } catch (const system_error&) {
        throw;
      } catch (const std::exception&) {
        bodyError_ = std::current_exception();
      }
      return;
    } else if (!response_.getHeader("content-length").empty()) {
      const uint64_t length = parseContentLength(response_.getHeader("content-length"));
      while (responseBuffer_.size() < length) {
        if (!readSome(stream)) throw HttpException("Http Response length error.");
      }
      responseBuffer_.resize(static_cast<std::size_t>(length));
    } else {
      while (readSome(stream)) {
      }
    }
    response_.body = responseBuffer_;
  }

  // Writes the request, reads the answer.
  void exchange() {
    writeAll(*stream_, requestBuffer_);
    readHead(*stream_);
    readBody(*stream_);
  }

  std::string requestBuffer_;
  std::string responseBuffer_;
  asio::io_context io_;
  HttpRequest request_;
  HttpResponse response_;
  Url target_;
  std::shared_ptr<StreamType> stream_;
  const Clock::time_point deadline_;
  std::exception_ptr bodyError_;
};

class BoostHttpsClientImpl : public AbstractBoostHttpClientImpl<TlsStream> {
 public:
  using AbstractBoostHttpClientImpl::AbstractBoostHttpClientImpl;

 protected:
  void execute() override {
    connect(request_.url);
    handshakeAndExchange();
  }

  // The TLS context and stream, and a TCP connection to url's host and port.
  void connect(const Url& url) {
    context_ = createContext();
    stream_ = std::make_shared<TlsStream>(io_, *context_);
    tcp::resolver resolver(io_);
    const auto flags = isIpLiteral(url.host) ? tcp::resolver::numeric_host : tcp::resolver::address_configured;
    bool done = false;
    error_code result;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(url.host, std::to_string(url.port), flags,
                           [&](const error_code& ec, tcp::resolver::results_type found) {
                             result = ec;
                             endpoints = std::move(found);
                             done = true;
                           });
    if (error_code ec = await(done, result)) {
      resolver.cancel();
      throw system_error(ec, "resolve");
    }
    done = false;
    asio::async_connect(stream_->lowest_layer(), endpoints, [&](const error_code& ec, const tcp::endpoint&) {
      result = ec;
      done = true;
    });
    if (const error_code ec = await(done, result)) throw system_error(ec, "connect");
    error_code ignored;
    stream_->lowest_layer().set_option(tcp::no_delay(true), ignored);
  }

  // The TLS handshake with the target's name and checks, then the exchange. Failures other than those
  // of a chunked body become HttpException "Https start connect error: " + the failure.
  void handshakeAndExchange() {
    try {
      const std::string host = target_.host;
      stream_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      stream_->set_verify_callback([host](bool preverified, ssl::verify_context& context) {
        if (!preverified) return false;
        X509_STORE_CTX* store = context.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
        return SSLhelper::checkHostName(X509_STORE_CTX_get_current_cert(store), host.c_str()) == 0;
      });
      if (!isIpLiteral(host) && SSL_set_tlsext_host_name(stream_->native_handle(), host.c_str()) != 1)
        throw std::runtime_error(sslError("handshake"));
      bool done = false;
      error_code result;
      stream_->async_handshake(ssl::stream_base::client, [&](const error_code& ec) {
        result = ec;
        done = true;
      });
      if (const error_code ec = await(done, result)) throw system_error(ec, "handshake");
      exchange();
    } catch (const std::exception& e) {
      throw HttpException(std::string("Https start connect error: ") + e.what());
    }
  }

  std::shared_ptr<ssl::context> context_;
};

class BoostProxyHttpsClient : public BoostHttpsClientImpl {
 public:
  using BoostHttpsClientImpl::BoostHttpsClientImpl;

 protected:
  void execute() override {
    connectThroughProxy();
    if (response_.status != 200) throw std::runtime_error("Response from proxy error");
    response_ = HttpResponse();
    responseBuffer_.clear();
    handshakeAndExchange();
  }

  // Plain TCP to the proxy, CONNECT to the target, the proxy's head. A tunnel answer carries no body.
  void connectThroughProxy() {
    try {
      connect(request_.proxy);
      const std::string authority = hostText(target_.host) + ":" + std::to_string(target_.port);
      writeAll(stream_->next_layer(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
      readHead(stream_->next_layer());
    } catch (const std::exception& e) {
      throw HttpException(std::string("Failed to establish connection to proxy: ") + e.what());
    }
  }
};

}  // namespace

HttpResponse CppHttpHelper::get(const HttpRequest& request) { return send(request, "GET"); }

HttpResponse CppHttpHelper::post(const HttpRequest& request) { return send(request, "POST"); }

HttpResponse CppHttpHelper::send(const HttpRequest& request, const std::string& method) {
  if (!isHttps(request.url.scheme)) throw HttpException("Unsupported protocol: " + request.url.scheme);
  const std::chrono::milliseconds limit = request.timeout.count() > 0 ? request.timeout : defaultTimeout;
  std::unique_ptr<IHttpClientImpl> client;
  if (!request.proxy.text.empty()) client = std::make_unique<BoostProxyHttpsClient>(request, limit);
  else client = std::make_unique<BoostHttpsClientImpl>(request, limit);
  return client->sendRequest(requestText(request, method));
}

}  // namespace Plx
