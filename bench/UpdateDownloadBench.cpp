// An installer downloaded the way the user process downloads an update: checkForUpdate of the
// UpdateFileDownloader over loopback HTTPS (the information file, the analytics event, the installer
// streamed through one fixed buffer into a temporary file that is flushed to disk and renamed into
// "Updates", its SHA-256 and signature checked as it is written), against libcurl fetching the same installer from the same server into a file, in the
// same process. libcurl is timed twice: writing the file as curl -o does, and with the same flush to
// disk before it is closed. Afterwards one more download of ours alone gives its peak resident
// memory; the server makes its body piece by piece, so the process holds the installer only as the
// downloader does (the figure should not grow with the installer's size: try 64 and 1024).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON -DTESSARIN_TESTS=ON
//   cmake --build build-bench --target bench_UpdateDownloadBench
//   build-bench/bench/bench_UpdateDownloadBench [MiB]      (512 by default)

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/PeerRatio.h"
#include "common/AppPathConfigurator.h"
#include "config/UpdateSignature.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestSigningKey.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "userlib/update/UpdateFileDownloader.h"

namespace {

constexpr std::size_t kPiece = 1 << 20;
const std::string kInstallerPath = "/releases/TessarinSetup.exe";

// The installer: piece i is a fixed random MiB whose first 8 bytes are i, made as it is sent.
class Installer {
 public:
  explicit Installer(std::size_t pieces) : pieces_(pieces), block_(kPiece, '\0') {
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i < kPiece; i += 8) {
      const std::uint64_t value = random();
      std::memcpy(&block_[i], &value, 8);
    }
  }
  std::size_t size() const { return pieces_ * kPiece; }
  const std::string& piece(std::size_t index) {
    std::memcpy(&block_[0], &index, sizeof index);
    return block_;
  }
  // True when the file holds exactly the installer.
  bool matches(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string read(kPiece, '\0');
    for (std::size_t i = 0; i < pieces_; ++i) {
      if (!in.read(&read[0], kPiece) || read != piece(i)) return false;
    }
    return in.peek() == std::char_traits<char>::eof();
  }

 private:
  std::size_t pieces_;
  std::string block_;
};

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

// A value of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(name) + ":", 0) == 0) return std::strtod(line.c_str() + std::strlen(name) + 1, nullptr) / 1024;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  Installer installer(mebibytes);

  TempFolder stores, root;
  const TestCertificate ca = makeTestCertificate("Bench CA", nullptr, "", true);
  const TestCertificate serverCertificate = makeTestCertificate("127.0.0.1", &ca, "IP:127.0.0.1");
  std::filesystem::create_directories(stores.file("ROOT"));
  const std::string caFile = stores.write("ROOT/ca.pem", ca.certificatePem);
  ::setenv("TESSARIN_CERT_STORES", stores.path().c_str(), 1);

  // The installer is published with its SHA-256 and signature, as the downloader checks them; both are
  // taken from a copy written piece by piece, so that the process never holds it whole.
  TestSigningKey signingKey;
  std::string published;
  {
    const std::string copy = root.file("published.exe");
    UpdateSignature::Digest digest;
    {
      std::ofstream out(copy, std::ios::binary);
      for (std::size_t i = 0; i < mebibytes; ++i) {
        const std::string& piece = installer.piece(i);
        digest.update(piece.data(), piece.size());
        out << piece;
      }
    }
    published = "<sha256>" + digest.hex() + "</sha256><signature>" + signingKey.signFile(copy) + "</signature>";
    std::remove(copy.c_str());
  }
  const std::string info = "<tessarin-app><version>2.0.0</version><file>TessarinSetup.exe</file>"
                           "<location>releases</location>" + published + "</tessarin-app>";
  std::mutex serverMutex;  // one installer generator, whichever connection sends it
  LoopbackServer server(
      [&](LoopbackConnection& connection) {
        for (;;) {
          const std::string request = connection.readRequest();
          if (request.empty()) return;
          if (request.rfind("GET " + kInstallerPath + " ", 0) == 0) {
            if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(installer.size()) + "\r\n\r\n"))
              return;
            std::lock_guard<std::mutex> lock(serverMutex);
            for (std::size_t i = 0; i < mebibytes; ++i)
              if (!connection.send(installer.piece(i))) return;
          } else if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.size()) + "\r\n\r\n" + info)) {
            return;
          }
        }
      },
      ServerTls{serverCertificate.certificatePem, serverCertificate.keyPem, ""});
  AnalyticsSink sink;

  const std::string base = root.file("app");
  std::filesystem::create_directories(base);
  std::filesystem::create_directories(root.file("curl"));
  std::string key = signingKey.publicKeyPem();
  for (std::size_t at = 0; (at = key.find('\n', at)) != std::string::npos; at += 2) key.replace(at, 1, "\\n");
  std::ofstream(base + "/TessarinClient.json") << "{\"update-url\": \"127.0.0.1:" << server.port()
                                               << "\", \"update-signing-key\": \"" << key << "\"}";
  AnalyticsUrlConfig config(base + "/TessarinClient.json", sink.url());
  config.load();
  ProxyService proxyService(std::make_shared<FixedProxyDetector>());
  HttpClient http;
  AppPathConfigurator paths{fileops::FilePath(base)};
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  ServiceContainer::registerInstance<ProxyService>(&proxyService);
  ServiceContainer::registerInstance<IHttpClientAdapter>(&http);
  ServiceContainer::registerInstance<AppPathConfigurator>(&paths);

  auto downloader = std::make_shared<UpdateFileDownloader>(std::make_shared<FixedVersionChecker>("1.0.0"),
                                                           gaReporterFactory());
  std::mutex mutex;
  std::condition_variable ended;
  int outcomes = 0;
  std::string failure;
  downloader->setDownloadedCallback([&](const UpdateInfo&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++outcomes;
    ended.notify_all();
  });
  downloader->setDownloadFailedCallback([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    ++outcomes;
    failure = text;
    ended.notify_all();
  });

  const std::string ours = base + "/Updates/TessarinSetup.exe";
  auto oursRun = [&] {
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = outcomes;
    }
    if (downloader->checkForUpdate(10) != "updateavailable") throw std::runtime_error("the check failed");
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [&] { return outcomes > before; });
    if (!failure.empty()) throw std::runtime_error("our download failed: " + failure);
  };

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  const std::string peer = root.file("curl/TessarinSetup.exe");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + kInstallerPath;
  auto peerRun = [&](bool flushToDisk) {
    std::FILE* file = std::fopen(peer.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot open the peer's file");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(curl);
    if (flushToDisk && (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0))
      throw std::runtime_error("the peer's flush failed");
    if (std::fclose(file) != 0 || code != CURLE_OK)
      throw std::runtime_error(std::string("libcurl failed: ") + curl_easy_strerror(code));
  };
  auto clear = [&] {
    std::remove(ours.c_str());
    std::remove(peer.c_str());
  };

  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");
  const std::string name = std::to_string(mebibytes) + " MiB installer, HTTPS into Updates";
  const double bytes = static_cast<double>(installer.size());
  bench::compare(name + " vs libcurl to a file", oursRun, [&] { peerRun(false); }, 1, bytes, clear);
  bench::compare(name + " vs libcurl + fsync", oursRun, [&] { peerRun(true); }, 1, bytes, clear);
  // Ours alone, from a reset high-water mark.
  std::remove(ours.c_str());
  std::ofstream("/proc/self/clear_refs") << "5";
  const double resident = statusMiB("VmRSS");
  oursRun();
  const double peak = statusMiB("VmHWM");
  // The last round's peer file, and ours from the run just now.
  for (const std::string* file : {&peer, &ours}) {
    if (!installer.matches(*file)) {
      std::fprintf(stderr, "%s differs from the installer\n", file->c_str());
      return 1;
    }
  }
  std::printf("our peak RSS %.0f MiB for a %zu MiB installer: %.0f MiB above the %.0f MiB resident before (%.2f x "
              "the installer)\n",
              peak, mebibytes, peak - resident, resident, (peak - resident) / static_cast<double>(mebibytes));

  downloader.reset();
  http.stop();
  http.cleanup();
  ServiceContainer::clear();
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
