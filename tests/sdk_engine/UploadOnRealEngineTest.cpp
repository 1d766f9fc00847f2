// An upload through the transfer library and the real engine against the test transfer server:
// Plx::Upload with the server's address, credentials and CA, started and awaited as a host does, once
// with plain file content and once through the content-encryption chain (AES-256-CTR, every file from
// the initial counter). The server stores what arrived: the plain bytes, or the source encrypted with
// the configured key and IV, byte for byte.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tecl_session.h"
#include "engine/platform/net_resolver.h"
#include "sdk/Transfer.h"
#include "sdk/TransferLibrary.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

// The load-balancer probe is not part of the engine yet; these transfers never probe. Weak, so that the
// engine's own probe takes its place once it is linked in.
__attribute__((weak)) int32_t LBProbe(tecl_session*) { return 63; }

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned value = seed;
  for (char& c : bytes) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 16);
  return bytes;
}

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The reference: the whole content under AES-256-CTR from the initial counter.
std::string encrypted(const std::string& plain) {
  const std::string key = unhex(kKey), iv = unhex(kIv);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(plain.size(), '\0');
  int length = 0;
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(context);
  return out;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UploadOnRealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const net_lookup_settings offMachineOff{0, 0};  // no name query leaves this machine
    net_set_lookup_settings(&offMachineOff);
    Plx::TransferLibrary::create();
    Plx::TransferLibrary::attachThread();
  }
  static void TearDownTestSuite() { Plx::TransferLibrary::cleanup(); }

  // Uploads the files and returns the final state.
  int upload(TransferServer& server, const std::vector<std::string>& files, const std::string& cryptConfig) {
    Plx::Upload transfer;
    transfer.setUser("tester");
    transfer.setPassword("secret");
    transfer.setCaCertificate(server.caCertificatePem());
    transfer.setProperty(P + "url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    transfer.setProperty(P + "destination_dir", "/in");
    transfer.setMaxRestarts(0);
    transfer.setFiles(files);
    if (!cryptConfig.empty()) transfer.setFileCryptConfig(cryptConfig);
    EXPECT_EQ(transfer.start(), 0);
    transfer.waitForCompletion();
    const Plx::TransferStatistics statistics = transfer.getStatistics();
    EXPECT_EQ(statistics.filesToTransfer, files.size());
    EXPECT_EQ(statistics.filesTransferred, files.size());
    EXPECT_EQ(statistics.filesInError, 0u);
    return transfer.getState();
  }

  TempFolder sources_;
  TempFolder root_;
};

TEST_F(UploadOnRealEngine, PlainAndEncryptedContentArrive) {
  const std::string small = sources_.write("small.txt", "hello through the engine\n");
  const std::string large = sources_.write("large.bin", pattern(150001, 7));
  const std::vector<std::string> files{small, large};
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {{"plain", ""}, {"encrypted", "{\"key\":\"" + kKey + "\",\"iv\":\"" + kIv + "\"}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.path() + "/in");
    TransferServerOptions options;
    options.root = root_.path();
    TransferServer server(options);
    EXPECT_EQ(upload(server, files, c.config), Plx::COMPLETED);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    for (const char* name : {"small.txt", "large.bin"}) {
      const std::string source = read(sources_.file(name));
      const std::string expected = c.config.empty() ? source : encrypted(source);
      EXPECT_EQ(read(root_.path() + "/in/" + name), expected) << name;
      if (!c.config.empty()) {
        EXPECT_NE(read(root_.path() + "/in/" + name), source) << name;
      }
    }
  }
}

}  // namespace
