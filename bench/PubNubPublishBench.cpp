// Publishes per second to the stand-in of the remote messaging service over one kept-alive
// connection: our channel's publish (URI building, re-aiming its kept request, the exchange, the
// reply check) against libcurl reusing one handle for the same URIs, in the same process, to the same
// stand-in. Prints the ratio (our rate over libcurl's), the median of 5 rounds.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=ON -DTESSARIN_BENCH=ON
//   cmake --build build-bench --target bench_PubNubPublishBench && build-bench/bench/bench_PubNubPublishBench [publishes]

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/PeerRatio.h"
#include "http/HttpClient.h"
#include "messaging/MultipartMessage.h"
#include "messaging/PubNubChannel.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubUri.h"
#include "tests/support/PubNubStandIn.h"

namespace {

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Parts of the kind the application sends: a progress event's content, a few hundred bytes of JSON
// with blanks, quotes and braces to encode.
std::vector<messaging::multipart_message> messages(int count) {
  std::vector<messaging::multipart_message> all;
  for (int i = 0; i < count; ++i) {
    messaging::multipart_message m;
    m.type = "event";
    m.context = "transferprogress";
    m.originator = "tessarin-app";
    m.messageid = "5f0c6f1e-2a4b-4c1d-9e7f-" + std::to_string(100000000000 + i);
    m.content = R"({"bytesTransferred": ")" + std::to_string(1048576 * i) +
                R"(", "fileName": "C:/Users/someone/Documents/report )" + std::to_string(i) +
                R"(.pdf", "rate": "12.5 MB/s", "state": "running", "transferId": "tx-)" + std::to_string(i) + R"("})";
    all.push_back(m);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::atoi(argv[1]) : 2000;
  PubNubStandIn standIn;

  auto config = std::make_shared<messaging::pub_nub_config>();
  config->service_url = standIn.serviceUrl();
  config->pub_key = "pub-c-0123456789";
  config->sub_key = "sub-c-0123456789";
  config->channel = "page-channel";
  config->auth_key = "token+with/some=characters";
  config->app_version = "3.2.1";
  config->heartbeat = 60;
  auto client = std::make_shared<rest::http_client>();
  messaging::pub_nub_channel channel(config, client);
  std::atomic<int> failures{0};
  channel.set_error_handler([&](messaging::messaging_error&) { ++failures; });

  const auto parts = messages(64);
  std::vector<std::string> uris;
  const messaging::pub_nub_publish_uri writer(config);
  for (const auto& part : parts) {
    uris.emplace_back();
    writer.write_message(uris.back(), messaging::pub_nub_publish_uri::message_text(part));
  }

  std::size_t next = 0;
  auto ours = [&] {
    channel.publish(parts[next++ % parts.size()]);
    if (failures) throw std::runtime_error("our publish failed");
  };

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  std::size_t nextUri = 0;
  auto peer = [&] {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, uris[nextUri++ % uris.size()].c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("libcurl publish failed");
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || body.rfind("[1,", 0) != 0) throw std::runtime_error("libcurl publish refused");
  };

  std::printf("ratio = our publishes per second / libcurl's on one reused handle, median of 5 rounds\n");
  bench::compare("publish " + std::to_string(uris[0].size()) + "-byte URIs, keep-alive vs libcurl", ours, peer,
                 repeat);
  std::printf("connections: ours and libcurl's together %zu (one each when both keep theirs)\n",
              standIn.connectionsOf(PubNubStandIn::Kind::publish));
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
