// Requests per second of the pooled client against the loopback server: every request opens its own
// connection (keep-alive off, the client's default), sends a GET and reads a small body.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_HttpClientBench

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "tests/support/LoopbackServer.h"

namespace {

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Answers every request on a connection with okAnswer and closes it.
LoopbackServer::Handler answerEach() {
  return [](LoopbackConnection& connection) {
    if (!connection.readRequest().empty()) connection.send(okAnswer);
  };
}

// Synchronous sends from the benchmark's threads, all through one client.
void SyncGet(benchmark::State& state) {
  static LoopbackServer* server = nullptr;
  static rest::http_client* client = nullptr;
  if (state.thread_index() == 0) {
    server = new LoopbackServer(answerEach());
    client = new rest::http_client();
  }
  // Google Benchmark starts the threads' timing loops together, after thread 0 has set up.
  for (auto _ : state) {
    auto response = client->get(rest::url::fromString(server->url("/bench")))->send();
    if (!response || response->statusCode() != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete client;
    delete server;
  }
}
BENCHMARK(SyncGet)->Threads(1)->Threads(4)->UseRealTime();

// Asynchronous sends on the client's task pool, `range(0)` in flight at a time.
void AsyncGet(benchmark::State& state) {
  LoopbackServer server(answerEach());
  rest::http_client client(rest::http_client::context(2, 32));
  const auto target = rest::url::fromString(server.url("/bench"));
  const long inFlight = state.range(0);
  std::mutex mutex;
  std::condition_variable done;
  long pending = 0;
  std::atomic<long> failures{0};
  for (auto _ : state) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return pending < inFlight; });
      ++pending;
    }
    client.get(target)->sendAsync([&](const std::shared_ptr<rest::http_response>& response) {
      if (response->statusCode() != 200) ++failures;
      std::lock_guard<std::mutex> lock(mutex);
      --pending;
      done.notify_one();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return pending == 0; });
  if (failures) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AsyncGet)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
