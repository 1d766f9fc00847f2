// The update service end to end: AutoUpdateService over the real update checker (UpdateFileDownloader)
// and the real HTTP client module, against an HTTPS update server of this target on 127.0.0.1 (a free
// port) that answers the update information request and the installer download with what the input
// writes: the status, the headers, the information document, the installer's bytes (any size, changed,
// cut, longer), the body's framing (a length, chunks, the connection's end), cut connections and
// redirects. The input then plays the user interface and the transfer modules: the menu's and the web
// page's checks, transfers starting and ending (the automatic check), and the answer to each install
// offer. The target makes an update signing key of its own (the configuration's "update-signing-key")
// and one good installer per input, signed with it; the documents name its digest and signature, or
// wrong ones.
//
// Properties:
// - every request goes to the stand-in ("https://localhost:<port>/..."), every request the stand-in
//   sees names it as the host, and it sees none when the service made none;
// - an installer is offered only when the file in "Updates" has the record's SHA-256 and a signature
//   that verifies with the signing key, and at most maxInstallerBytes; after every step each file in
//   "Updates" is the good installer (no other bytes, no temporary file once a download has ended), and
//   nothing is written outside the application's folder;
// - the downloaded body reaches the file in pieces of at most RestResponse::receiverPieceBytes and the
//   download's result holds no body: it is never held whole;
// - the menu's check is answered once, with "fail", "latest" or "updateavailable"; "updateavailable"
//   only after a 200 answer to the information request;
// - the installer is handed over (launchInstaller) only after a "yes" to an offer, while the launcher
//   does not run; no process is started;
// - every log line is one line of printable text.
// The service's clock is the target's; the HTTP client's retries do not sleep; no input waits for a
// time-out: the stand-in ends every connection once it has answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/AppPathConfigurator.h"
#include "common/AutoLaunchRegistration.h"
#include "common/Base64Codec.h"
#include "config/JsonConfig.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/TlsFuzzPki.h"
#include "http/HttpClientModule.h"
#include "http/IGAReporter.h"
#include "http/ProxyService.h"
#include "http/RestResponse.h"
#include "http/RetryPolicy.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "userlib/update/AutoUpdateService.h"
#include "userlib/update/UpdateFileDownloader.h"
#include "userlib_key_tables.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunning = "1.9.5";
constexpr const char* kInfoPath = "/tessarin_app/tessarin-app-info.xml";
constexpr const char* kGoodName = "TessarinApp_Installer_2.0.0.exe";
// Long enough for a lost wake-up or a hang to be a finding, never reached by a working input.
constexpr auto kPatience = std::chrono::seconds(8);

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexOf(digest, sizeof digest);
}

// The signing key of this run: its private half signs the good installers, its public half is the
// configuration's "update-signing-key".
struct SigningKey {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string publicPem = [this] {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key);
    char* text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    std::string pem(text, static_cast<std::size_t>(length));
    BIO_free(out);
    return pem;
  }();

  static const SigningKey& get() {
    static const SigningKey made;
    return made;
  }
  std::string sign(const std::string& bytes) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::vector<unsigned char> signature(128);
    length = signature.size();
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(context);
    return Base64Codec().encodeBytes(signature, static_cast<std::int32_t>(length));
  }
  bool verifies(const std::string& bytes, const std::string& signatureText) const {
    std::vector<unsigned char> signature(128);
    const long length = Base64Codec().decodeCanonical(signatureText.data(), signatureText.size(), signature.data(),
                                                      signature.size());
    if (length <= 0) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                          EVP_DigestVerify(context, signature.data(), static_cast<std::size_t>(length),
                                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(context);
    return verified;
  }
};

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The update server ----------------------------------------------------------------------------

// One answer as the stand-in writes it: the bytes, and whether the connection ends with TLS's close
// notice or is cut after them.
struct Answer {
  std::string bytes;
  bool cut = false;
};

// The HTTPS server on 127.0.0.1: one connection at a time, one request per connection, answered from
// the queue of its path (the information file's, or every other's: the installer's) and then ended.
class UpdateServer {
 public:
  static UpdateServer& get() {
    static UpdateServer* made = new UpdateServer;  // never destroyed: its thread runs to the end
    return *made;
  }
  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }

  void setAnswers(std::deque<Answer> info, std::deque<Answer> download) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = std::move(info);
    download_ = std::move(download);
    seen_.clear();
  }
  struct Seen {
    std::string requestLine, host;
  };
  // The requests of the connections handled so far, once no connection is being handled.
  std::vector<Seen> seen() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    return seen_;
  }

 private:
  UpdateServer() {
    ::signal(SIGPIPE, SIG_IGN);
    context_ = fuzz::tlsServerContext(TLS1_3_VERSION);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = true;
      }
      serve(connection);
      ::close(connection);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  void serve(int connection) {
    // A client that stops reading or sending ends the connection here, not a time-out of the run.
    timeval limit{3, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) answer(ssl, head);
    }
    SSL_free(ssl);
  }

  void answer(SSL* ssl, const std::string& head) {
    Seen request;
    request.requestLine = head.substr(0, head.find("\r\n"));
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t host = lower.find("\r\nhost:");
    if (host != std::string::npos) {
      std::size_t start = host + 7;
      while (start < head.size() && head[start] == ' ') ++start;
      request.host = head.substr(start, head.find("\r\n", start) - start);
    }
    const std::size_t space = request.requestLine.find(' ');
    const std::string path = request.requestLine.substr(space + 1, request.requestLine.rfind(' ') - space - 1);
    Answer answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(request);
      std::deque<Answer>& queue = path == kInfoPath ? info_ : download_;
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      }
    }
    for (std::size_t at = 0; at < answer.bytes.size();) {
      const int n = SSL_write(ssl, answer.bytes.data() + at, static_cast<int>(std::min<std::size_t>(answer.bytes.size() - at, 1 << 16)));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    if (!answer.cut) SSL_shutdown(ssl);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::deque<Answer> info_, download_;
  std::vector<Seen> seen_;
};

// An answer's head and body as the input shapes them.
Answer shapeAnswer(FuzzedDataProvider& input, const std::string& body, int status) {
  Answer answer;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Reason\r\n";
  const int framing = input.ConsumeIntegralInRange(0, 5);
  std::string content = body;
  switch (framing) {
    case 0:  // the length
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      break;
    case 1:  // the connection's end
      head += "Connection: close\r\n";
      break;
    case 2: {  // chunks of the input's sizes, ended or not
      head += "Transfer-Encoding: chunked\r\n";
      content.clear();
      for (std::size_t at = 0; at < body.size();) {
        // At most some hundred chunks: a large body in one-byte chunks would only cost time.
        const std::size_t wanted = std::max(std::size_t(1) << input.ConsumeIntegralInRange(0, 18), body.size() / 256);
        const std::size_t n = std::min(body.size() - at, wanted);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        content += size + body.substr(at, n) + "\r\n";
        at += n;
      }
      if (input.ConsumeBool()) content += "0\r\n\r\n";
      break;
    }
    case 3:  // a length longer than the body: cut short
      head += "Content-Length: " + std::to_string(body.size() + 1 + input.ConsumeIntegral<std::uint16_t>()) + "\r\n";
      answer.cut = input.ConsumeBool();
      break;
    case 4:  // a length shorter than the body
      head += "Content-Length: " + std::to_string(body.size() / 2) + "\r\n";
      break;
    default:  // a length beyond the installer limit
      head += "Content-Length: " + std::to_string(UpdateFileDownloader::maxInstallerBytes + 1) + "\r\n";
      answer.cut = true;
      break;
  }
  if (status >= 300 && status < 400) head += "Location: https://elsewhere.invalid:1/x\r\n";
  if (input.ConsumeIntegralInRange(0, 4) == 4) head += input.ConsumeRandomLengthString(40) + "\r\n";
  answer.bytes = head + "\r\n" + content;
  if (input.ConsumeIntegralInRange(0, 5) == 5) {  // the connection cut anywhere
    answer.bytes.resize(input.ConsumeIntegralInRange<std::size_t>(0, answer.bytes.size()));
    answer.cut = true;
  }
  return answer;
}

int pickStatus(FuzzedDataProvider& input) {
  const int statuses[] = {200, 200, 200, 200, 201, 204, 301, 302, 304, 307, 400, 401, 403, 404, 500, 503};
  return input.ConsumeIntegralInRange(0, 7) == 7 ? input.ConsumeIntegralInRange(100, 999)
                                                 : input.PickValueInArray(statuses);
}

// One run's good installer: its size and bytes from the input.
std::string makeInstaller(FuzzedDataProvider& input) {
  const std::size_t sizes[] = {4096, 0, 1, 70000, RestResponse::receiverPieceBytes + 1, 3 * RestResponse::receiverPieceBytes + 17};
  const std::size_t size = input.ConsumeIntegralInRange(0, 3) == 3 ? input.ConsumeIntegralInRange<std::size_t>(0, 5000)
                                                                   : input.PickValueInArray(sizes);
  const std::uint8_t seed = input.ConsumeIntegral<std::uint8_t>();
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string fuzzedText(FuzzedDataProvider& input, const std::vector<std::string>& choices, std::size_t length) {
  if (input.ConsumeIntegralInRange(0, 3) == 3) return input.ConsumeRandomLengthString(length);
  return choices[input.ConsumeIntegralInRange<std::size_t>(0, choices.size() - 1)];
}

// An information document: each element from the input, the digest and signature the good
// installer's or others.
std::string makeDocument(FuzzedDataProvider& input, const std::string& goodHash, const std::string& goodSignature) {
  if (input.ConsumeIntegralInRange(0, 9) == 9) return input.ConsumeRandomLengthString(300);
  std::string document = "<tessarin-app>\n";
  const auto element = [&document](const std::string& name, const std::string& value) {
    document += "  <" + name + ">" + value + "</" + name + ">\n";
  };
  element("version", fuzzedText(input, {"2.0.0", "2.0.0", "1.9.5", "1.0", "10.0.0.1", ""}, 16));
  if (input.ConsumeBool())
    element("minimum-version", fuzzedText(input, {"1.9.6", "1.0.0", "3.0"}, 12));
  if (input.ConsumeBool()) element("minimum-version-reason", fuzzedText(input, {"Too old\nupdate now"}, 40));
  element("file", fuzzedText(input, {kGoodName, kGoodName, kGoodName, "TessarinSetup.exe", "../TessarinApp_Installer_2.0.0.exe",
                                     "a/b.exe", "..", "", "x\\y", "C:x.exe", "a b.exe", "%2e%2e"},
                             24));
  element("location", fuzzedText(input, {"releases", "releases", "", "a/../b", "@elsewhere.invalid", "x?y#z"}, 24));
  // Another installer's digest and signature: wrong for this one whatever its bytes.
  static const std::string wrongHash = sha256Hex("another installer");
  element("sha256", fuzzedText(input, {goodHash, goodHash, goodHash, wrongHash, "", std::string(64, 'A')}, 70));
  static const std::string otherSignature = SigningKey::get().sign("another installer");
  element("signature", fuzzedText(input, {goodSignature, goodSignature, goodSignature, otherSignature, "", "AAAA"}, 100));
  element("release-notes", fuzzedText(input, {"https://notes.test/2.0.0"}, 40));
  element("expiry-msg", fuzzedText(input, {"Expires soon"}, 30));
  if (input.ConsumeBool()) element("expiry-days", fuzzedText(input, {"30", "-1", "400", "x"}, 8));
  document += "</tessarin-app>\n";
  return document;
}

// The installer body as sent: the good installer, changed, cut, longer, or other bytes.
std::string makeBody(FuzzedDataProvider& input, const std::string& installer) {
  std::string body = installer;
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 1:
      if (!body.empty()) body[input.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] ^= 0x20;
      break;
    case 2:
      body.resize(input.ConsumeIntegralInRange<std::size_t>(0, body.size()));
      break;
    case 3:
      body += input.ConsumeRandomLengthString(20) + "z";
      break;
    case 4:
      body = input.ConsumeRandomLengthString(200);
      break;
    default:
      break;
  }
  return body;
}

// ---- The modules around the service ------------------------------------------------------------------

// Delivers nothing by itself: the target calls the handlers, as the notifier's thread would, and keeps
// what the service sends.
class DrivenNotifier : public IEventNotifier {
 public:
  SubscriptionId subscribe(UserCommandType type, UserCommandHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[++last_] = {type, std::move(handler)};
    return SubscriptionId{last_, type};
  }
  void unsubscribe(const SubscriptionId& subscription) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(subscription.id);
  }
  void publish(const UserCommandMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published.push_back(message);
    changed_.notify_all();
  }
  void sendRequest(const UserCommandMessage& message, UserCommandHandler callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published.push_back(message);
    if (message.getUserCommandType() == SHOW_INSTALL_PROMPT) {
      offers.push_back({message, std::move(callback), offerCheck ? offerCheck() : std::string()});
    }
    changed_.notify_all();
  }
  void sendResponse(const UserCommandMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    responses.push_back(message);
    changed_.notify_all();
  }

  // Runs the handlers of `type` with the message, on this thread.
  void deliver(UserCommandMessage message) {
    std::vector<UserCommandHandler> matching;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& entry : handlers_)
        if (entry.second.first == message.getUserCommandType()) matching.push_back(entry.second.second);
    }
    for (auto& handler : matching) {
      UserCommandMessage copy = message;
      handler(copy);
    }
  }
  template <typename Predicate> bool waitUntil(Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(); });
  }
  void changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  struct Offer {
    UserCommandMessage message;
    UserCommandHandler answer;
    std::string problem;  // what the file in "Updates" lacked when it was offered; empty when none
  };
  std::mutex& mutex() { return mutex_; }
  // Judges the installer at the moment of its offer.
  std::function<std::string()> offerCheck;
  std::vector<UserCommandMessage> published, responses;
  std::vector<Offer> offers;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int32_t last_ = 0;
  std::map<std::int32_t, std::pair<UserCommandType, UserCommandHandler>> handlers_;
};

struct Reporter : IGAReporter {
  void reportEvent(std::int32_t, const std::string&) override {}
  void report(const Json::Value&) override {}
  void reportEvent(const std::string&, const std::string&, const std::string&, std::int32_t) override {}
  int cancelAll() override { return 0; }
};

struct AutoLaunch : AutoLaunchRegistration {
  bool exists() override { return true; }
  bool create(std::uint32_t) override { return true; }
  bool enableExisting() override { return true; }
  bool disable() override { return true; }
  bool enable(std::uint32_t) override { return true; }
};

// The HTTP module as the checker sees it: the real one, with every request recorded and judged, and
// each download's pieces measured.
class WatchedHttp : public IHttpClientAdapter {
 public:
  WatchedHttp(IHttpClientAdapter& inner, DrivenNotifier& notifier) : inner_(inner), notifier_(notifier) {}

  void getAsync(const RestRequest& info, RestCallback callback) override {
    record(info);
    RestRequest request = info;
    if (info.bodyReceiver) {
      request.bodyReceiver = [receiver = info.bodyReceiver](const char* data, std::size_t size) {
        FUZZ_CHECK(size <= RestResponse::receiverPieceBytes);
        return receiver(data, size);
      };
    }
    {
      std::lock_guard<std::mutex> lock(notifier_.mutex());
      ++downloadsStarted;
    }
    inner_.getAsync(request, [this, callback](std::shared_ptr<RestResponse> response) {
      // A download's result never holds its body (an answer other than 2xx holds the server's text).
      const std::int32_t status = response->getStatusCode();
      if (status >= 200 && status < 300) FUZZ_CHECK(response->body().empty());
      if (callback) callback(std::move(response));
      {
        std::lock_guard<std::mutex> lock(notifier_.mutex());
        ++downloadsEnded;
      }
      notifier_.changed();
    });
  }
  std::shared_ptr<RestResponse> get(const RestRequest& info) override {
    record(info);
    auto response = inner_.get(info);
    std::lock_guard<std::mutex> lock(notifier_.mutex());
    infoStatuses.push_back(response->getStatusCode());
    return response;
  }
  std::shared_ptr<RestResponse> post(const RestRequest& info) override { return record(info), inner_.post(info); }
  void postAsync(const RestRequest& info, RestCallback callback) override { record(info), inner_.postAsync(info, callback); }
  std::shared_ptr<RestResponse> put(const RestRequest& info) override { return record(info), inner_.put(info); }
  std::shared_ptr<RestResponse> del(const RestRequest& info) override { return record(info), inner_.del(info); }

  // Guarded by the notifier's mutex.
  int downloadsStarted = 0, downloadsEnded = 0;
  std::vector<std::int32_t> infoStatuses;
  std::vector<std::string> urls;

 private:
  void record(const RestRequest& info) {
    const std::string prefix = "https://" + UpdateServer::get().host() + "/";
    FUZZ_CHECK(info.url.compare(0, prefix.size(), prefix) == 0);
    std::lock_guard<std::mutex> lock(notifier_.mutex());
    urls.push_back(info.url);
  }
  IHttpClientAdapter& inner_;
  DrivenNotifier& notifier_;
};

// The checker: the real one, telling the target when each check has ended.
class WatchedChecker : public UpdateFileDownloader {
 public:
  WatchedChecker(DrivenNotifier& notifier)
      : UpdateFileDownloader(std::make_shared<FixedVersionChecker>(kRunning),
                             [](const std::string&) { return std::make_shared<Reporter>(); }),
        notifier_(notifier) {}
  std::string checkForUpdate(std::int32_t eventCode) override {
    std::string result = "thrown";
    try {
      result = UpdateFileDownloader::checkForUpdate(eventCode);
    } catch (...) {
      finish(result);
      throw;
    }
    finish(result);
    return result;
  }
  std::vector<std::string> results;  // guarded by the notifier's mutex

 private:
  void finish(const std::string& result) {
    {
      std::lock_guard<std::mutex> lock(notifier_.mutex());
      results.push_back(result);
    }
    notifier_.changed();
  }
  DrivenNotifier& notifier_;
};

class Service : public AutoUpdateService {
 public:
  using AutoUpdateService::AutoUpdateService;
  bool isAppRunning() override { return appRunning; }
  void launchInstaller() override {
    ++launches;
    if (launchFails) throw std::runtime_error("the launcher did not start");
  }
  std::atomic<bool> appRunning{false}, launchFails{false};
  std::atomic<int> launches{0};
};

// The HTTP client module and its proxy service, made once: no call is outstanding between inputs, and
// the stand-in ends every connection, so no input inherits anything of another's. Its retries do not
// sleep.
struct Client {
  static Client& get() {
    static Client* made = new Client;  // never destroyed: its workers run to the end
    return *made;
  }
  ProxyService proxies{std::make_shared<FixedProxyDetector>()};
  HttpClient http{[] {
    rest::http_client::context context(2, 10);
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    context.retryPolicy()->setMaxAttempts(2);  // a retry is covered; more would only cost connections
    return context;
  }()};
};

void checkLog() {
  for (const std::string& line : fuzz::LogLines::get().lines()) {
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        std::fprintf(stderr, "line: %s\n", logger::escaped(line).c_str());
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
}

// Every entry under `root`, relative to it.
std::set<std::string> entriesUnder(const std::string& root) {
  std::set<std::string> entries;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored))
    entries.insert(fs::relative(it->path(), root).string());
  return entries;
}

// The programs of this process's children, but the symbolizer the fuzzer itself starts to name new
// functions.
std::vector<std::string> startedPrograms() {
  std::vector<std::string> programs;
  std::error_code ignored;
  for (auto it = fs::directory_iterator("/proc/self/task", ignored); it != fs::directory_iterator(); it.increment(ignored)) {
    std::ifstream children(it->path() / "children");
    for (std::string pid; children >> pid;) {
      std::string name;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
      if (name.compare(0, 15, "llvm-symbolizer") != 0) programs.push_back(pid + " " + name);
    }
  }
  return programs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Every input runs the whole service with the HTTP module's threads, so that it touches tens of
  // thousands of coverage features; the entropic schedule's bookkeeping over them costs more than the
  // input itself. It is off unless the command line names it.
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static char entropicOff[] = "-entropic=0";
  bool named = false;
  for (char* argument : arguments) named = named || std::string(argument).rfind("-entropic=", 0) == 0;
  if (!named) {
    arguments.push_back(entropicOff);
    *argc = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    *argv = arguments.data();
  }
  // The client trusts the fuzz root alone: the trust store folders of this target's own scratch folder.
  const std::string stores = fuzz::Scratch::get().file("stores");
  for (const char* store : {"ROOT", "MY", "CA", "TRUST"}) fs::create_directories(stores + "/" + store);
  std::ofstream(stores + "/ROOT/root.pem") << fuzz::TlsPki::get().rootPem;
  ::setenv("TESSARIN_CERT_STORES", stores.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  fuzz::LogLines::get();
  for (const char* name : {"AutoUpdateService", "UpdateFileDownloader", "UpdateChecker", "HttpClient"})
    logger::get_logger(name)->set_level(logger::trace);
  UpdateServer::get();
  SigningKey::get();
  Client::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  fuzz::LogLines::get().clear();
  const std::string scratch = fuzz::Scratch::get().file("");
  const std::string base = fuzz::Scratch::get().file("app");
  const std::string updates = base + "/Updates";
  std::error_code ignored;
  fs::remove_all(base, ignored);
  fs::create_directories(base);

  // The run's installer and the server's answers.
  const std::string installer = makeInstaller(input);
  const std::string goodHash = sha256Hex(installer);
  const std::string goodSignature = SigningKey::get().sign(installer);
  std::deque<Answer> infoAnswers, downloadAnswers;
  for (int i = input.ConsumeIntegralInRange(1, 3); i > 0; --i) {
    const int status = pickStatus(input);
    infoAnswers.push_back(shapeAnswer(input, makeDocument(input, goodHash, goodSignature), status));
  }
  for (int i = input.ConsumeIntegralInRange(1, 3); i > 0; --i) {
    const int status = pickStatus(input);
    downloadAnswers.push_back(shapeAnswer(input, makeBody(input, installer), status));
  }
  UpdateServer::get().setAnswers(std::move(infoAnswers), std::move(downloadAnswers));

  // The last check: none, long ago, just now, in the future, or unreadable.
  const char* const lastChecks[] = {"", "2023-11-01 00:00:00", "2023-11-14 22:00:00", "2030-01-01 00:00:00", "soon"};
  Json::Value settings(Json::objectValue);
  settings["update-url"] = UpdateServer::get().host();
  settings["update-signing-key"] = SigningKey::get().publicPem;
  const std::string lastCheck = input.PickValueInArray(lastChecks);
  if (!lastCheck.empty()) settings["update-checked"] = lastCheck;
  std::ofstream(base + "/TessarinClient.json") << settings.toStyledString();
  JsonConfig config{fileops::FilePath(base + "/TessarinClient.json")};
  config.load();

  DrivenNotifier notifier;
  WatchedHttp watched(Client::get().http, notifier);
  AppPathConfigurator paths{fileops::FilePath(base)};
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  ServiceContainer::registerInstance<ProxyService>(&Client::get().proxies);
  ServiceContainer::registerInstance<IHttpClientAdapter>(&watched);
  ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);

  auto checker = std::make_shared<WatchedChecker>(notifier);
  AutoUpdateService::Options options;
  options.updateChecker = checker;
  options.reporters = [](const std::string&) { return std::make_shared<Reporter>(); };
  options.autoLaunchRegistration = [] { return std::make_shared<AutoLaunch>(); };
  options.browserCertificate = [] { return fuzz::TlsPki::get().rootPem; };
  options.now = [] { return std::int64_t(1700000000); };  // 2023-11-14 22:13:20 UTC
  auto service = std::make_unique<Service>(options);
  service->appRunning = input.ConsumeBool();
  service->launchFails = input.ConsumeIntegralInRange(0, 3) == 3;

  // An offer is judged as it goes out: the record's installer must be in "Updates", checked.
  notifier.offerCheck = [&checker, &updates]() -> std::string {
    const UpdateInfo info = checker->getUpdateInfo();
    if (!IUpdateChecker::isPlainFileName(info.fileName)) return "no plain file name";
    const std::string bytes = fileBytes(updates + "/" + info.fileName);
    if (!fs::is_regular_file(updates + "/" + info.fileName)) return "no file";
    if (bytes.size() > UpdateFileDownloader::maxInstallerBytes) return "too long";
    if (sha256Hex(bytes) != info.sha256) return "another digest";
    if (!SigningKey::get().verifies(bytes, info.signature)) return "no valid signature";
    return std::string();
  };
  service->initialize();
  service->start();

  int yes = 0;
  for (int step = 0; step < 3 && input.remaining_bytes() > 0; ++step) {
    std::size_t checksBefore, responsesBefore, offersBefore;
    int downloadsBefore;
    {
      std::lock_guard<std::mutex> lock(notifier.mutex());
      checksBefore = checker->results.size();
      responsesBefore = notifier.responses.size();
      offersBefore = notifier.offers.size();
      downloadsBefore = watched.downloadsStarted;
    }
    const bool idle = service->state() == AutoUpdateService::idle;
    bool checks = false, answered = false;
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        notifier.deliver(UserCommandMessage(CHECK_FOR_UPDATE));
        checks = answered = idle;
        break;
      case 1:
        notifier.deliver(UserCommandMessage(REQUEST_APP_UPGRADE));
        checks = idle;
        break;
      case 2:
        notifier.deliver(UserCommandMessage(ACTIVE_TRANSFER_ADDED));
        break;
      default: {
        const bool last = service->activeTransfers() == 1;
        checks = last && idle && service->isUpdateCheckRequired();
        notifier.deliver(UserCommandMessage(ACTIVE_TRANSFER_REMOVED));
        break;
      }
    }
    if (checks) {
      FUZZ_CHECK(notifier.waitUntil([&] { return checker->results.size() > checksBefore; }));
      if (answered) FUZZ_CHECK(notifier.waitUntil([&] { return notifier.responses.size() > responsesBefore; }));
      // A download it started has ended, and its outcome is out.
      FUZZ_CHECK(notifier.waitUntil([&] { return watched.downloadsEnded == watched.downloadsStarted; }));
      std::lock_guard<std::mutex> lock(notifier.mutex());
      const std::string& result = checker->results.back();
      // A check that throws counts as failed.
      FUZZ_CHECK(result == "thrown" || result == "fail" || result == "latest" || result == "updateavailable");
      if (result == "latest" || result == "updateavailable") FUZZ_CHECK(!watched.infoStatuses.empty() && watched.infoStatuses.back() == 200);
      if (result != "updateavailable") FUZZ_CHECK(watched.downloadsStarted == downloadsBefore);
      if (answered) {
        FUZZ_CHECK(notifier.responses.size() == responsesBefore + 1);
        FUZZ_CHECK(notifier.responses.back().getValue(userlib::AppGuiKeys::CHECK_FOR_UPDATE_STATUS_KEY) ==
                   (result == "thrown" ? "fail" : result));
      }
    }
    // No temporary file outlives a download; any file kept is the good installer, named as published.
    std::vector<UserCommandMessage> toAnswer;
    {
      std::lock_guard<std::mutex> lock(notifier.mutex());
      FUZZ_CHECK(watched.downloadsEnded == watched.downloadsStarted);
      FUZZ_CHECK(notifier.offers.size() <= offersBefore + 1);
      for (std::size_t i = offersBefore; i < notifier.offers.size(); ++i) {
        if (!notifier.offers[i].problem.empty())
          std::fprintf(stderr, "offered: %s\n", notifier.offers[i].problem.c_str());
        FUZZ_CHECK(notifier.offers[i].problem.empty());
      }
    }
    for (const std::string& entry : entriesUnder(updates)) FUZZ_CHECK(fileBytes(updates + "/" + entry) == installer);
    // The offer's answer.
    UserCommandHandler answer;
    {
      std::lock_guard<std::mutex> lock(notifier.mutex());
      if (notifier.offers.size() > offersBefore) answer = notifier.offers.back().answer;
    }
    if (answer) {
      FUZZ_CHECK(service->state() == AutoUpdateService::prompting);
      UserCommandMessage reply(SHOW_INSTALL_PROMPT);
      const char* const choices[] = {"yes", "yes", "cancel", "", "YES"};
      const std::string choice = input.PickValueInArray(choices);
      if (!choice.empty()) reply.setValue(UserCommandKeys::SHOW_INSTALL_PROMPT_RESULT_KEY, choice);
      const int launchesBefore = service->launches;
      const bool applies = choice == "yes" && service->activeTransfers() == 0 && !service->appRunning;
      if (choice == "yes") ++yes;
      answer(reply);
      FUZZ_CHECK(service->launches == launchesBefore + (applies ? 1 : 0));
    }
    FUZZ_CHECK(service->launches <= yes);
  }
  service->stop();
  service.reset();

  // Only requests the service made reached the server, each to its own name.
  {
    const std::vector<UpdateServer::Seen> seen = UpdateServer::get().seen();
    std::lock_guard<std::mutex> lock(notifier.mutex());
    if (watched.urls.empty()) FUZZ_CHECK(seen.empty());
    for (const UpdateServer::Seen& request : seen) {
      if (request.host != UpdateServer::get().host())
        std::fprintf(stderr, "request: %s host %s\n", logger::escaped(request.requestLine).c_str(), logger::escaped(request.host).c_str());
      FUZZ_CHECK(request.host == UpdateServer::get().host());
    }
  }
  // Nothing outside the application's folder, and in it only the configuration and "Updates".
  for (const std::string& entry : entriesUnder(scratch)) {
    const bool known = entry == "app" || entry == "app/TessarinClient.json" || entry == "app/Updates" ||
                       entry.compare(0, 12, "app/Updates/") == 0 || entry.compare(0, 6, "stores") == 0;
    if (!known) std::fprintf(stderr, "written: %s\n", logger::escaped(entry).c_str());
    FUZZ_CHECK(known);
  }
  // No process was started (none is a child of this one).
  for (const std::string& child : startedPrograms()) {
    std::fprintf(stderr, "started: %s\n", logger::escaped(child).c_str());
    FUZZ_CHECK(child.empty());
  }
  checkLog();
  ServiceContainer::clear();
  return 0;
}
