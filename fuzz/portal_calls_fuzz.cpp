// The portal calls of a running watched-folder transfer (start, progress, post-transfer, manifest)
// and the manifest queue, with every portal value from the input: the subscription's portal URL name,
// the request's ids, the event's texts, the manifest text and the portal's replies (status and body).
// The HTTP module is a stand-in of this target that records each request and answers it from the
// input; nothing leaves the process. Manifest files lie in a folder of fuzz::Scratch.
//
// Properties:
// - a call with a portal URL name that is not a host label, or whose path would hold an empty id (package,
//   portal transfer, and the file for progress), sends nothing; any other call sends exactly one
//   request, to "https://<name>.<server><version>portal/<name>/package/<package>/transfer/<transfer>"
//   (+ "/file/<file>" for progress, "/stat" for the manifest), every id one path segment that decodes
//   back to the id;
// - 401 and 403 publish exactly one "Subscription invalid", any other reply none;
// - no log line holds the subscription's token or the manifest's token, and every log line is one line;
// - the manifest queue sends a manifest only to an https endpoint, reports each send once, keeps and
//   queues the file only when no reply came, deletes it after any reply, and never removes a file
//   outside its folder.

#include <sys/stat.h>

#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "http/IGAReporter.h"
#include "http/IHttpClientAdapter.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/AppTransferEvent.h"
#include "modules/AutoDeliveryProgressEvent.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/ManifestQueue.h"
#include "portal/PLManifestRestCall.h"
#include "portal/PLPostTransferRestCall.h"
#include "portal/PLTransferProgressRestCall.h"
#include "portal/PLTransferStartRestCall.h"
#include "portal/PortalCall.h"
#include "tests/support/RecordingEventNotifier.h"
#include "tests/support/TestSubscription.h"

namespace {

const char* const kToken = "tok-Zq81-secret";
const char* const kManifestToken = "mt-Qx93-secret";
const char* const kServer = "portal.test";
const char* const kVersion = "/REST/v4.0/";

struct Settings : JsonConfig {
  Settings() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return kServer; }
  std::string getRestVersion() const override { return kVersion; }
};

// Answers every request with the next reply of the input (status -1 when the input is used up).
struct Http : IHttpClientAdapter {
  struct Sent {
    std::string method;
    RestRequest request;
  };
  FuzzedDataProvider* input = nullptr;
  std::vector<Sent> sent;
  std::vector<int> statuses;  // of the answers, one per request

  std::shared_ptr<RestResponse> answer(const char* method, const RestRequest& request) {
    sent.push_back({method, request});
    auto response = std::make_shared<RestResponse>();
    if (input->remaining_bytes() > 0) {
      const int statuses[] = {-1, 200, 201, 204, 400, 401, 403, 404, 500};
      response->setStatusCode(input->PickValueInArray(statuses));
      response->setBody(input->ConsumeRandomLengthString(120));
    }
    statuses.push_back(response->getStatusCode());
    return response;
  }
  void getAsync(const RestRequest& request, RestCallback callback) override {
    auto response = answer("GET", request);
    if (callback) callback(response);
  }
  std::shared_ptr<RestResponse> get(const RestRequest& request) override { return answer("GET", request); }
  std::shared_ptr<RestResponse> post(const RestRequest& request) override { return answer("POST", request); }
  void postAsync(const RestRequest& request, RestCallback callback) override {
    auto response = answer("POST", request);
    if (callback) callback(response);
  }
  std::shared_ptr<RestResponse> put(const RestRequest& request) override { return answer("PUT", request); }
  std::shared_ptr<RestResponse> del(const RestRequest& request) override { return answer("DELETE", request); }
};

struct Reporter : IGAReporter {
  std::vector<std::string> actions;
  void reportEvent(std::int32_t, const std::string&) override {}
  void report(const Json::Value&) override {}
  void reportEvent(const std::string&, const std::string& action, const std::string&, std::int32_t) override {
    actions.push_back(action);
  }
  int cancelAll() override { return 0; }
};

// The queue with a resend loop that only waits for its stop: no resend runs while the target drives it.
class Queue : public ManifestQueue {
 public:
  using ManifestQueue::ManifestQueue;
  ~Queue() override { stop(); }

 protected:
  AsyncTimer::State waitPeriod(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait(lock, [this] { return cancelled_; });
    cancelled_ = false;
    return AsyncTimer::Cancelled;
  }
  void cancelWait() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The text of an encoded path segment; false when it holds a character that is neither unreserved
// nor a complete %XX escape.
bool decodeSegment(const std::string& segment, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (unreserved(segment[i])) {
      out += segment[i];
    } else if (segment[i] == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
      out += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// `url` is the prefix followed by exactly the segments of `ids`, each encoded, joined by `/`, then
// `tail`.
bool urlNames(const std::string& url, const std::string& prefix, const std::vector<std::string>& ids,
              const std::string& tail) {
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  if (url.size() < prefix.size() + tail.size() || url.compare(url.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string rest = url.substr(prefix.size(), url.size() - prefix.size() - tail.size());
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    segments.push_back(rest.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The segments alternate: id, fixed word, id, ...
  const char* const words[] = {"transfer", "file"};
  if (segments.size() != ids.size() * 2 - 1) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string decoded;
    if (i % 2 == 1) {
      if (segments[i] != words[i / 2]) return false;
    } else if (!decodeSegment(segments[i], decoded) || decoded != ids[i / 2]) {
      return false;
    }
  }
  return true;
}

std::size_t invalidCommands(const RecordingEventNotifier& notifier) {
  std::size_t count = 0;
  for (const auto& message : notifier.messages()) count += message.getUserCommandType() == SUBSCRIPTION_INVALID;
  return count;
}

std::string fuzzedId(FuzzedDataProvider& input) {
  const char* const ids[] = {"pkg-1", "a/b?c", "..", "x&y=z#", "", "%2F", "f 9"};
  // The request reaches the calls as JSON text, which carries only well-formed UTF-8 unchanged.
  std::string id = input.ConsumeBool() ? input.PickValueInArray(ids) : input.ConsumeRandomLengthString(24);
  return fuzz::validUtf8(id) ? id : "not-utf8";
}

// A manifest text: a JSON document with the token, files and an endpoint from the input, or raw text.
std::string fuzzedManifest(FuzzedDataProvider& input) {
  if (input.ConsumeIntegralInRange(0, 3) == 0) return input.ConsumeRandomLengthString(120);
  Json::Value document;
  const char* const endpoints[] = {"https://hooks.portal.test/m", "http://hooks.portal.test/m", "HTTPS://h/x",
                                   "https://", "ftp://h/m", ""};
  document["manifestEndpoint"] =
      input.ConsumeBool() ? std::string(input.PickValueInArray(endpoints)) : input.ConsumeRandomLengthString(40);
  if (input.ConsumeBool()) document["manifestToken"] = kManifestToken;
  const int files = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < files; ++i) document["files"][i]["name"] = input.ConsumeRandomLengthString(30);
  if (input.ConsumeBool()) document["status"] = input.ConsumeRandomLengthString(12);
  return JsonValueHelper::compactText(document);
}

void checkLog() {
  for (const std::string& line : fuzz::LogLines::get().lines()) {
    FUZZ_CHECK(line.find(kToken) == std::string::npos);
    FUZZ_CHECK(line.find(kManifestToken) == std::string::npos);
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::fprintf(stderr, "line: %s\n", logger::escaped(line).c_str());
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
}

bool mentionsSecret(const std::string& text) {
  return text.find("Zq81") != std::string::npos || text.find("Qx93") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::LogLines::get();
    for (const char* name : {"HttpClient", "PortalCall", "ParcelonRestCall", "PLTransferEventRestCall",
                             "PLTransferProgressRestCall", "PLPostTransferRestCall", "ManifestRestCall",
                             "PLManifestRestCall", "ManifestQueue", "ManifestObject"})
      logger::get_logger(name)->set_level(logger::trace);
    return true;
  }();
  (void)ready;
  // A token the input itself spells out would reach the log as any other id does.
  if (mentionsSecret(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  FuzzedDataProvider input(data, size);
  fuzz::LogLines::get().clear();
  static Settings settings;  // made once: its defaults are not what the calls read
  Http http;
  http.input = &input;
  RecordingEventNotifier notifier;
  ServiceContainer::registerInstance<IJsonConfig>(&settings);
  ServiceContainer::registerInstance<IHttpClientAdapter>(&http);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);

  const char* const labels[] = {"acme", "acme.evil.test", "", "a b", "evil.test/x?", "-"};
  const std::string portalUrl =
      input.ConsumeBool() ? std::string(input.PickValueInArray(labels)) : input.ConsumeRandomLengthString(20);
  auto subscription = makeTestSubscription("/nonexistent/watch", "DOWNLOAD", portalUrl, "ad-1", kToken);
  const std::string packageId = fuzzedId(input), downloadId = fuzzedId(input), fileId = fuzzedId(input),
                    plId = fuzzedId(input);
  Json::Value transferJson;
  transferJson["packageId"] = packageId;
  transferJson["downloadId"] = downloadId;
  transferJson["fileId"] = fileId;
  transferJson["files"][0]["fileId"] = fileId;
  auto transfer = std::make_shared<AutoDeliveryTransferRequest>(JsonValueHelper::compactText(transferJson));
  transfer->setPlId(plId);
  const std::string prefix = "https://" + portalUrl + "." + kServer + kVersion + "portal/" + portalUrl + "/package/";
  const bool sendable = PortalCall::isHostLabel(portalUrl);

  const std::string folder = fuzz::Scratch::get().file("manifests");
  const std::string outside = fuzz::Scratch::get().file("outside.json");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder + "/sub");
  fuzz::Scratch::get().write("outside.json", "{\"manifestEndpoint\":\"https://h/m\"}");
  auto reporter = std::make_shared<Reporter>();
  ManifestQueue::Options options;
  options.folder = [folder] { return fileops::FilePath(folder); };
  options.period = [] { return std::chrono::milliseconds(1000); };
  options.reporter = [reporter] { return reporter; };
  Queue queue(options);
  queue.start();

  for (int step = 0; step < 8 && input.remaining_bytes() > 0; ++step) {
    const std::size_t sentBefore = http.sent.size();
    const std::size_t invalidBefore = invalidCommands(notifier);
    std::vector<std::string> ids{packageId, plId};
    std::string tail, method = "PUT";
    bool namesFile = false;
    switch (input.ConsumeIntegralInRange(0, 4)) {
      case 0:
        PLTransferStartRestCall(subscription, transfer, input.ConsumeRandomLengthString(8)).execute();
        break;
      case 1: {
        AppTransferProgressEvent numbers(TransferId("t"));
        numbers.setTotalBytes(input.ConsumeIntegral<std::uint64_t>());
        numbers.setEstTimeRemaining(input.ConsumeIntegral<std::uint64_t>());
        numbers.setTransferRate(input.ConsumeIntegral<std::uint64_t>());
        auto event = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(numbers);
        event->setFilePath(input.ConsumeRandomLengthString(40));
        event->setProtocol(input.ConsumeRandomLengthString(8));
        PLTransferProgressRestCall(subscription, transfer, "udp", event).execute();
        ids.push_back(fileId);
        namesFile = true;
        break;
      }
      case 2: {
        auto event = std::make_shared<AppTransferEvent>(TransferId("t"), 2);
        const char* const codes[] = {"SUCCESS", "FAILURE", "CANCELLED", "success"};
        event->setCodeMessage(input.ConsumeBool() ? std::string(input.PickValueInArray(codes))
                                                  : input.ConsumeRandomLengthString(12));
        PLPostTransferRestCall(subscription, transfer, "udp", event).execute();
        break;
      }
      case 3:
        PLManifestRestCall(subscription, transfer).execute(fuzzedManifest(input));
        tail = "/stat";
        method = "POST";
        break;
      default: {  // a "New manifest" for the queue, at a name the input picks
        const std::string text = fuzzedManifest(input);
        const char* const names[] = {"m.json", "../outside.json", "sub/m.json", "sub/../m.json", ".", ""};
        const std::string name =
            input.ConsumeBool() ? std::string(input.PickValueInArray(names)) : input.ConsumeRandomLengthString(16);
        const std::string path = folder + "/" + name;
        const bool inFolder = name == "m.json" || name == "sub/../m.json";
        if (inFolder) fuzz::Scratch::get().write("manifests/m.json", text);
        const std::size_t reportsBefore = reporter->actions.size();
        const std::size_t queuedBefore = queue.queued().size();
        UserCommandMessage message(NEW_MANIFEST);
        message.setValue(UserCommandKeys::MANIFEST_PATH_KEY, name.empty() ? std::string() : path);
        queue.onNewManifest(message);
        FUZZ_CHECK(std::filesystem::exists(outside));
        FUZZ_CHECK(std::filesystem::is_directory(folder + "/sub"));
        FUZZ_CHECK(invalidCommands(notifier) == invalidBefore);
        const std::size_t sends = http.sent.size() - sentBefore;
        FUZZ_CHECK(sends <= 1);
        if (sends == 1) {
          FUZZ_CHECK(http.sent.back().method == "POST");
          const std::string& url = http.sent.back().request.url;
          FUZZ_CHECK(url.size() > 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0));
        }
        if (inFolder) {
          Json::Value document;
          const bool valid = JsonValueHelper::parseText(text, document, false) && document.isObject() &&
                             document["manifestEndpoint"].isString() && !document["manifestEndpoint"].asString().empty();
          // Every manifest that was read is reported once; the reply decides whether it stays.
          FUZZ_CHECK(reporter->actions.size() == reportsBefore + (valid ? 1 : 0));
          const bool kept = std::filesystem::exists(folder + "/m.json");
          const bool noReply = sends == 1 && http.statuses.back() == -1;
          if (valid && sends == 1)
            FUZZ_CHECK(reporter->actions.back() ==
                       (http.statuses.back() == 200 ? "send-manifest-success" : "send-manifest-failed"));
          if (valid && noReply) {
            FUZZ_CHECK(kept);
            FUZZ_CHECK(queue.queued().size() == queuedBefore + 1);
          } else {
            FUZZ_CHECK(!kept);
            FUZZ_CHECK(queue.queued().size() == queuedBefore);
          }
          std::filesystem::remove(folder + "/m.json", ignored);
        }
        continue;
      }
    }
    const std::size_t sends = http.sent.size() - sentBefore;
    if (!sendable) {
      FUZZ_CHECK(sends == 0);
      FUZZ_CHECK(invalidCommands(notifier) == invalidBefore);
      continue;
    }
    // A call whose path would hold an empty id is not sent (a warning says so).
    if (packageId.empty() || plId.empty() || (namesFile && fileId.empty())) {
      FUZZ_CHECK(sends == 0);
      FUZZ_CHECK(invalidCommands(notifier) == invalidBefore);
      continue;
    }
    FUZZ_CHECK(sends == 1);
    const Http::Sent& sent = http.sent.back();
    FUZZ_CHECK(sent.method == method);
    FUZZ_CHECK(urlNames(sent.request.url, prefix, ids, tail));
    const int status = http.statuses.back();
    FUZZ_CHECK(invalidCommands(notifier) - invalidBefore == (status == 401 || status == 403 ? 1u : 0u));
  }
  queue.stop();
  checkLog();
  ServiceContainer::clear();
  return 0;
}
