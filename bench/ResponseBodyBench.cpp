// A 1 GiB response body read into memory from the loopback server: our client (send(), then body())
// against libcurl writing the same body into a string, in the same process, from the same server.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_ResponseBodyBench [MiB]

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench/PeerRatio.h"
#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "tests/support/LoopbackServer.h"

namespace {

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::string body(mebibytes << 20, 'b');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (connection.readRequest().empty()) return;
    if (connection.send(head)) connection.send(body);
  });
  const std::string url = server.url("/large");

  rest::http_client client;
  auto ours = [&] {
    auto response = client.get(rest::url::fromString(url))->send();
    if (!response || response->statusCode() != 200) throw std::runtime_error("our request failed");
    const std::string received = response->body();
    if (received.size() != body.size()) throw std::runtime_error("our body is short");
  };

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  auto peer = [&] {
    std::string received;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("libcurl request failed");
    if (received.size() != body.size()) throw std::runtime_error("libcurl body is short");
  };

  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");
  bench::compare(std::to_string(mebibytes) + " MiB body into memory vs libcurl into a string", ours, peer, 1,
                 static_cast<double>(body.size()));
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
