// Loading the configuration file: JsonConfig::load of a TessarinClient.json of the usual size (the
// settings a running installation holds: ports, servers, the browser server's settings, two watched
// folder tokens, log-level overrides, an exclusion list) against jsoncpp reading the same file whole
// and parsing it with the same reader settings (comments kept), in the same process.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_ConfigLoadBench

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>

#include "bench/PeerRatio.h"
#include "config/JsonConfig.h"
#include "logging/Logger.h"

namespace {

const char* const kConfiguration = R"({
   "api-port" : 10001,
   "log-level" : "info",
   "log-level-overrides" : [
      { "category" : "TransferManager", "level" : "debug" },
      { "category" : "HttpClient", "level" : "warning" }
   ],
   "rest-server" : "portal.example.com",
   "rest-version" : "/REST/v4.0/",
   "update-url" : "updates.example.com",
   "update-info-file-name" : "latest.xml",
   "auto-launch-interval-sec" : 900,
   "manifest-wait-secs" : 600,
   "retry-frequency" : 120,
   "save-manifest" : false,
   "automatic-exclusion-list" : [ "*.tmp", "~$*", ".DS_Store", "Thumbs.db", "desktop.ini" ],
   "tokens" : {
      "ad-reports" : "v2:hie6sLn9XJEjqORZIX0AwJv58EYxASSl6Y+C5XK8u6D37IstQsFvfg==",
      "ad-invoices" : "v2:Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5d2FsZG9mcmVk"
   },
   "update-signing-key" : "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE415gEi046CsAc+LiQPrgWqXs0iMj\nv2yL3nxIf6lBlEv8ffk5pEUZn3UPsaXiO8ZyYY+ZIZlHy3Y2OVaA6HxmTg==\n-----END PUBLIC KEY-----\n",
   "wsbrowser-allowed-origins" : [ "https://portal.example.com", "https://*.portal.example.com" ],
   "wsbrowser-port" : 60303,
   "wsbrowser-setting" : {
      "ports" : [ 60303, 60304, 60305 ],
      "range" : 3,
      "serviceurl" : "localhost"
   }
}
)";

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("tessarin-config-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "TessarinClient.json").string();
  std::ofstream(path) << kConfiguration;
  logger::set_all_loggers_level(logger::info);

  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");
  bench::compare(
      "configuration load vs jsoncpp", [&] {
        JsonConfig config{fileops::FilePath(path)};
        bench::keep(config.load());
      },
      [&] {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string whole = text.str();
        Json::CharReaderBuilder builder;
        builder["collectComments"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        bench::keep(reader->parse(whole.data(), whole.data() + whole.size(), &root, &errors));
      },
      20000, static_cast<double>(std::string(kConfiguration).size()));

  fs::remove_all(folder);
  return 0;
}
