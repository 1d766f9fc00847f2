// A folder up and down through the transfer library and the real engine against the test transfer
// server: Plx::Upload and Plx::Download with the server's address, credentials and CA, started and
// awaited as a host does, once with plain file content and once through the content-encryption chain
// (AES-256-CTR, every file from the initial counter). Every file is compared by SHA-256: the server
// stores the plain bytes, or the source encrypted with the configured key and IV; the download
// brings back the source itself either way, with no work or checkpoint file left behind.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/platform/net_resolver.h"
#include "sdk/Transfer.h"
#include "sdk/TransferLibrary.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
const std::string P = "com.tessarin.interactivetransfer.engine.";
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kCryptConfig = "{\"key\":\"" + kKey + "\",\"iv\":\"" + kIv + "\"}";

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

std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return hex;
}

// Every entry below root by relative name: a file's SHA-256 (of its bytes, or of what `transform`
// makes of them), "folder" for a directory, "other" for anything else.
using Tree = std::map<std::string, std::string>;
Tree treeOf(const std::string& root, std::string (*transform)(const std::string&) = nullptr) {
  Tree tree;
  if (!fs::is_directory(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[name] = "folder";
    } else if (entry.is_regular_file()) {
      const std::string bytes = read(entry.path().string());
      tree[name] = sha256(transform ? transform(bytes) : bytes);
    } else {
      tree[name] = "other";
    }
  }
  return tree;
}

class FolderOnRealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const net_lookup_settings offMachineOff{0, 0};  // no name query leaves this machine
    net_set_lookup_settings(&offMachineOff);
    Plx::TransferLibrary::create();
    Plx::TransferLibrary::attachThread();
  }
  static void TearDownTestSuite() { Plx::TransferLibrary::cleanup(); }

  // Runs the transfer to its end against the server and returns its final state; every one of the
  // files must have been transferred.
  int run(Plx::Transfer& transfer, TransferServer& server, const std::vector<std::string>& files,
          const std::string& destination, const std::string& cryptConfig, std::size_t fileCount) {
    transfer.setUser("tester");
    transfer.setPassword("secret");
    transfer.setCaCertificate(server.caCertificatePem());
    transfer.setProperty(P + "url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    transfer.setProperty(P + "destination_dir", destination);
    transfer.setMaxRestarts(0);
    if (std::getenv("TESSARIN_TEST_LOG") != nullptr) {  // the engine's log, for a failing run
      transfer.setLogHandler([](const std::string&, const std::string& line) { std::fprintf(stderr, "%s", line.c_str()); });
    }
    transfer.setFiles(files);
    if (!cryptConfig.empty()) transfer.setFileCryptConfig(cryptConfig);
    EXPECT_EQ(transfer.start(), 0);
    transfer.waitForCompletion();
    const Plx::TransferStatistics statistics = transfer.getStatistics();
    EXPECT_EQ(statistics.filesToTransfer, fileCount);
    EXPECT_EQ(statistics.filesTransferred, fileCount);
    EXPECT_EQ(statistics.filesInError, 0u);
    const std::vector<std::string> faults = server.faults();
    EXPECT_TRUE(faults.empty()) << faults.front();
    return transfer.getState();
  }

  TempFolder sources_;
  TempFolder root_;
  TempFolder downloads_;
};

// The folder holds an empty file, files across the 64000-byte element size and one large enough to be
// received behind a checkpoint, two levels deep.
TEST_F(FolderOnRealEngine, UploadAndDownloadAreByteIdenticalPlainAndEncrypted) {
  fs::create_directories(sources_.file("tree/sub/deeper"));
  sources_.write("tree/small.txt", "hello through the engine\n");
  sources_.write("tree/empty.bin", "");
  sources_.write("tree/f64001.bin", pattern(64001, 3));
  sources_.write("tree/sub/large.bin", pattern(1500001, 7));
  sources_.write("tree/sub/deeper/odd.bin", pattern(150001, 11));
  const Tree source = treeOf(sources_.file("tree"));
  const std::size_t files = 5;  // the statistics count files, not folders
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {{"plain", ""}, {"encrypted", kCryptConfig}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.file("in"));
    fs::remove_all(downloads_.file("in"));
    TransferServerOptions options;
    options.root = root_.path();
    TransferServer server(options);
    {
      Plx::Upload upload;
      EXPECT_EQ(run(upload, server, {sources_.file("tree")}, "/in", c.config, files), Plx::COMPLETED);
    }
    const Tree stored = treeOf(root_.file("in/tree"));
    EXPECT_EQ(stored, c.config.empty() ? source : treeOf(sources_.file("tree"), encrypted));
    if (!c.config.empty()) {
      EXPECT_NE(stored.at("sub/large.bin"), source.at("sub/large.bin"));
    }
    {
      Plx::Download download;
      download.setProperty(P + "dir_handling_mode", "full");  // the received names keep their folders
      EXPECT_EQ(run(download, server, {"in/tree"}, downloads_.path(), c.config, files), Plx::COMPLETED);
    }
    EXPECT_EQ(treeOf(downloads_.file("in/tree")), source) << "what arrived: " << ::testing::PrintToString(treeOf(downloads_.path()));
  }
}

}  // namespace
