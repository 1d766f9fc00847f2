// The launcher's check of a downloaded installer before it may run: the SHA-256 of the file
// (UpdateFileValidator::computeFileHash), its ECDSA P-256 signature (isSignatureValid) and both with
// the version check (checkVersionAndHash), on one installer file in "Updates", against the command-line
// tools on the same file in the same run: `sha256sum` and `openssl dgst -sha256 -verify`. The file is
// read from the page cache by both sides (an untimed run of each comes first).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON -DTESSARIN_TESTS=ON
//   cmake --build build-bench --target bench_UpdateCheckBench
//   build-bench/bench/bench_UpdateCheckBench [MiB]      (512 by default)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/PeerRatio.h"
#include "common/Base64Codec.h"
#include "config/JsonConfig.h"
#include "launcher/LauncherHttpClient.h"
#include "launcher/UpdateFileValidator.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestSigningKey.h"
#include "tests/userlib/update/FixedVersionChecker.h"

namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Writes `mebibytes` of random bytes to `path`.
void writeInstaller(const std::string& path, std::size_t mebibytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  for (std::size_t i = 0; i < mebibytes; ++i) {
    for (std::uint64_t& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  TempFolder root;
  const std::string base = root.file("app");
  const std::string name = "TessarinApp_Installer_9.0.exe";
  const std::string installer = base + "/Updates/" + name;
  std::filesystem::create_directories(base + "/Updates");

  writeInstaller(installer, mebibytes);
  const TestSigningKey key;
  const std::string signature = key.signFile(installer);
  const std::string keyPem = key.publicKeyPem();
  const std::string keyFile = root.write("signing-key.pem", keyPem);
  const std::string signatureFile = root.write("installer.sig", Base64Codec().decodeToString(signature));

  Json::Value settings;
  settings["update-signing-key"] = keyPem;
  std::ofstream(base + "/TessarinClient.json") << settings.toStyledString();
  auto config = std::make_shared<JsonConfig>(fileops::FilePath(base + "/TessarinClient.json"));
  if (!config->load()) throw std::runtime_error("configuration");
  auto http = std::make_shared<LauncherHttpClient>(config, std::make_shared<FixedProxyDetector>(),
                                                   rest::http_client::context(1, 1));
  UpdateFileValidator validator(config, fileops::FilePath(base), std::make_shared<FixedVersionChecker>("1.0"), http);

  // The published record, as the update server gives it; the hash is ours, checked against the peer's.
  auto publish = [&](const std::string& hash) {
    validator.parseUpdateInfo("<tessarin-app><version>9.0</version><file>" + name + "</file><sha256>" + hash +
                              "</sha256><signature>" + signature + "</signature></tessarin-app>");
  };
  publish("");
  const std::string hash = validator.computeFileHash();
  const std::string peerLine = [&] {
    std::FILE* pipe = ::popen(("sha256sum '" + installer + "'").c_str(), "r");
    char text[256] = {0};
    const bool read = pipe != nullptr && std::fgets(text, sizeof text, pipe) != nullptr;
    if (pipe != nullptr) ::pclose(pipe);
    return read ? std::string(text) : std::string();
  }();
  if (hash.empty() || peerLine.rfind(hash + " ", 0) != 0) {
    std::fprintf(stderr, "our hash %s differs from sha256sum's %s\n", hash.c_str(), peerLine.c_str());
    return 1;
  }
  publish(hash);
  if (!validator.checkVersionAndHash()) {
    std::fprintf(stderr, "the installer did not pass our check\n");
    return 1;
  }

  const std::string sha256sum = "sha256sum '" + installer + "' >/dev/null";
  const std::string verify = "openssl dgst -sha256 -verify '" + keyFile + "' -signature '" + signatureFile + "' '" +
                             installer + "' >/dev/null";
  const double bytes = static_cast<double>(mebibytes) * (1 << 20);
  const std::string size = std::to_string(mebibytes) + " MiB";
  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");
  bench::compare("SHA-256 of " + size + " vs sha256sum", [&] { bench::keep(validator.computeFileHash()); },
                 [&] { run(sha256sum); }, 1, bytes);
  bench::compare("signature of " + size + " vs openssl dgst -verify",
                 [&] {
                   if (!validator.isSignatureValid(fileops::FilePath(installer))) throw std::runtime_error("refused");
                 },
                 [&] { run(verify); }, 1, bytes);
  bench::compare("hash + signature of " + size + " vs both tools",
                 [&] {
                   if (!validator.checkVersionAndHash()) throw std::runtime_error("refused");
                 },
                 [&] {
                   run(sha256sum);
                   run(verify);
                 },
                 1, bytes);
  return 0;
}
