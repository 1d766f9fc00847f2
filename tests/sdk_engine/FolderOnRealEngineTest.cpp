// Transfers through the transfer library and the real engine against the test transfer server:
// Plx::Upload and Plx::Download with the server's address, credentials and CA, started and awaited as
// a host does, with plain file content and through the content-encryption chain (AES-256-CTR, every
// file from the initial counter). Files are compared by SHA-256.
// - A folder goes up and comes back down: the server stores the plain bytes, or the source encrypted
//   with the configured key and IV; the download brings back the source either way, with no work or
//   checkpoint file left behind.
// - A download whose process is killed mid-file (this program started again as a child; the server
//   hangs after part of the file, so the kill always lands inside it) is started again and resumes
//   behind its checkpoint; nothing but the whole file ever stands under the final name.
// - An upload resumes behind the part the server already holds.
// Both resume through the content-encryption chain too: the end-block tests digest the content as
// the chain gives it, the encrypted bytes the server holds.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "sdk/Transfer.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/sdk_engine/EngineLibraryTest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
const std::string P = "com.tessarin.interactivetransfer.engine.";
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kCryptConfig = "{\"key\":\"" + kKey + "\",\"iv\":\"" + kIv + "\"}";

// Each transfer test runs plain and through the content-encryption chain.
struct CryptCase {
  const char* name;
  std::string config;
};
const CryptCase kCryptCases[] = {{"plain", ""}, {"encrypted", kCryptConfig}};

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

std::int64_t sizeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Watches a final name from a thread of its own: counts every look that found a file there of any
// size but the whole one.
class FinalNameWatch {
 public:
  FinalNameWatch(std::string path, std::int64_t wholeSize)
      : path_(std::move(path)), whole_(wholeSize), thread_([this] {
          while (!stop_) {
            const std::int64_t size = sizeOf(path_);
            if (size >= 0 && size != whole_) ++partial_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~FinalNameWatch() { stop(); }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return partial_;
  }

 private:
  const std::string path_;
  const std::int64_t whole_;
  std::atomic<bool> stop_{false};
  std::atomic<int> partial_{0};
  std::thread thread_;
};

// Where the transfers go: the test server's port and CA certificate.
struct Peer {
  std::uint16_t port;
  std::string caCertificate;
};

class FolderOnRealEngine : public EngineLibraryTest {
 protected:
  static void configure(Plx::Transfer& transfer, const Peer& peer, const std::vector<std::string>& files,
                        const std::string& destination, const std::string& cryptConfig) {
    transfer.setUser("tester");
    transfer.setPassword("secret");
    transfer.setCaCertificate(peer.caCertificate);
    transfer.setProperty(P + "url_list", "cvtcp://localhost:" + std::to_string(peer.port));
    transfer.setProperty(P + "destination_dir", destination);
    transfer.setMaxRestarts(0);
    if (std::getenv("TESSARIN_TEST_LOG") != nullptr) {  // the engine's log, for a failing run
      transfer.setLogHandler([](const std::string&, const std::string& line) { std::fprintf(stderr, "%s", line.c_str()); });
    }
    transfer.setFiles(files);
    if (!cryptConfig.empty()) transfer.setFileCryptConfig(cryptConfig);
  }

  // Runs the transfer to its end against the server and returns its final state; every one of the
  // files must have been transferred.
  static int run(Plx::Transfer& transfer, TransferServer& server, const std::vector<std::string>& files,
                 const std::string& destination, const std::string& cryptConfig, std::size_t fileCount) {
    configure(transfer, {server.port(), server.caCertificatePem()}, files, destination, cryptConfig);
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
  for (const CryptCase& c : kCryptCases) {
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

// A download whose file cannot be written fails, and the host hears why through an error notification
// before the final event, with the system's own reason in its text; nothing stands under the final
// name. The write fails through the file size limit of this process (its signal ignored, so the write
// is refused), lowered only while the download runs.
TEST_F(FolderOnRealEngine, ADownloadThatCannotWriteTellsItsHostWhy) {
  root_.write("big.bin", pattern(300000, 5));
  TransferServerOptions options;
  options.root = root_.path();
  TransferServer server(options);
  std::mutex lock;
  std::vector<std::string> sequence;
  {
    Plx::Download download;
    configure(download, {server.port(), server.caCertificatePem()}, {"big.bin"}, downloads_.path(), "");
    download.addErrorHandler([&](const std::shared_ptr<Plx::TransferError>& error) {
      std::lock_guard<std::mutex> guard(lock);
      sequence.push_back("error " + std::to_string(error->getErrorType()) + ": " + error->getErrorMessage());
    });
    download.addEventHandler([&](const std::shared_ptr<Plx::TransferEvent>& event) {
      if (static_cast<int>(event->getEventType()) != Plx::POST_TRANSFER_EVENT) return;
      std::lock_guard<std::mutex> guard(lock);
      sequence.push_back("final " + event->getString("status"));
    });
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int started = download.start();
    download.waitForCompletion();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(download.getState(), Plx::FAILED);
  }
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(sequence.size(), 2u) << ::testing::PrintToString(sequence);
  EXPECT_EQ(sequence[0].rfind("error 43: ", 0), 0u) << sequence[0];
  // The engine's report: the file and the system's reason (EFBIG reaches it as a refused write).
  EXPECT_NE(sequence[0].find("Error writing work file '"), std::string::npos) << sequence[0];
  EXPECT_NE(sequence[0].find("big.bin': "), std::string::npos) << sequence[0];
  EXPECT_EQ(sequence[1], "final FAILURE");
  EXPECT_FALSE(fs::exists(downloads_.file("big.bin")));
}

// Names that hold the files list's separator characters reach the engine whole from the library's
// list: a UNC path (its leading backslashes and 'n' look like a separator), "\new" and "a\nb" are
// requested and arrive as the server's files.
TEST_F(FolderOnRealEngine, NamesThatLookLikeSeparatorsAreDownloadedWhole) {
  fs::create_directories(root_.file("nas01/share"));
  fs::create_directories(root_.file("a"));
  const std::string share = root_.write("nas01/share/f.txt", "on the share\n");
  const std::string named = root_.write("new", "a file named new\n");
  const std::string split = root_.write("a/nb", pattern(70001, 5));
  TransferServerOptions options;
  options.root = root_.path();
  TransferServer server(options);
  Plx::Download download;
  std::mutex mutex;
  std::vector<std::string> errors;  // a requested name that the server does not hold is one
  download.addErrorHandler([&](const std::shared_ptr<Plx::TransferError>& error) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error->getErrorMessage());
  });
  EXPECT_EQ(run(download, server, {"\\\\nas01\\share\\f.txt", "\\new", "a\\nb"}, downloads_.path(), "", 3),
            Plx::COMPLETED);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(sha256(read(downloads_.file("f.txt"))), sha256(read(share)));
  EXPECT_EQ(sha256(read(downloads_.file("new"))), sha256(read(named)));
  EXPECT_EQ(sha256(read(downloads_.file("nb"))), sha256(read(split)));
}

// Where the payloads of the "set location" elements (type 6) went the given way, in order.
std::vector<std::string> locations(const TransferServer& server, Direction direction) {
  std::vector<std::string> found;
  for (const TranscriptEntry& entry : server.transcript().entries())
    if (entry.kind == EntryKind::element && entry.direction == direction && entry.elementType == 6)
      found.push_back(entry.payload.substr(0, entry.payload.find('\0')));
  return found;
}

// An upload whose target the server already holds in part resumes behind it when the end-block
// test matches, through the content-encryption chain too: the test digests the source as the chain
// encrypts it, as the server holds it.
TEST_F(FolderOnRealEngine, UploadResumesBehindWhatTheServerHolds) {
  const std::string content = pattern(3000000, 17);
  const std::string source = sources_.write("resume.bin", content);
  struct Case {
    const char* name;
    std::string config;
    std::string location;
  } cases[] = {{"plain", "", "1500000"}, {"encrypted", kCryptConfig, "1500000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.config.empty() ? content : encrypted(content);
    fs::create_directories(root_.file("in"));
    root_.write("in/resume.bin", expected.substr(0, 1500000));
    TransferServerOptions options;
    options.root = root_.path();
    options.resumeUploads = true;
    TransferServer server(options);
    {
      Plx::Upload upload;
      EXPECT_EQ(run(upload, server, {source}, "/in", c.config, 1), Plx::COMPLETED);
    }
    EXPECT_EQ(locations(server, Direction::received), std::vector<std::string>{c.location});
    EXPECT_EQ(sha256(read(root_.file("in/resume.bin"))), sha256(expected));
  }
}

// The killed download: the server hangs after this many bytes of the data channel.
constexpr std::uint64_t kServerHangsAfter = 2000000;

// The child's half of the next test: a download that never ends (the server hangs mid-file) until
// the parent kills it.
TEST_F(FolderOnRealEngine, ChildOfKilledDownload) {
  const char* port = std::getenv("TESSARIN_CHILD_PORT");
  if (port == nullptr) GTEST_SKIP() << "runs only as the child of KilledDownloadResumesBehindItsCheckpoint";
  Plx::Download download;
  configure(download, {static_cast<std::uint16_t>(std::stoi(port)), read(std::getenv("TESSARIN_CHILD_CA"))}, {"big.bin"},
            std::getenv("TESSARIN_CHILD_TARGET"), std::getenv("TESSARIN_CHILD_CRYPT"));
  EXPECT_EQ(download.start(), 0);
  download.waitForCompletion();
  ADD_FAILURE() << "the child's download ended (state " << download.getState() << ") instead of being killed";
}

TEST_F(FolderOnRealEngine, KilledDownloadResumesBehindItsCheckpoint) {
  const std::string content = pattern(5000000, 13);
  const std::string target = downloads_.file("big.bin");
  const std::string work = downloads_.file("#work_file#big.bin");
  const std::string checkpoint = downloads_.file("#chkpt_file#big.bin");
  for (const CryptCase& c : kCryptCases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(downloads_.path())) fs::remove_all(entry.path());
    root_.write("big.bin", c.config.empty() ? content : encrypted(content));
    TransferServerOptions options;
    options.root = root_.path();
    LinkFault hang;
    hang.channel = Channel::data;
    hang.stallAfterSent = kServerHangsAfter;
    options.faults.push_back(hang);
    TransferServer server(options);
    const std::string ca = sources_.write("ca.pem", server.caCertificatePem());
    FinalNameWatch watch(target, static_cast<std::int64_t>(content.size()));
    {
      TestProgramChild child("FolderOnRealEngine.ChildOfKilledDownload",
                             {"TESSARIN_CHILD_PORT=" + std::to_string(server.port()), "TESSARIN_CHILD_CA=" + ca,
                              "TESSARIN_CHILD_TARGET=" + downloads_.path(), "TESSARIN_CHILD_CRYPT=" + c.config});
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(server.transcript().waitForEvent("stalled"));
      // The bytes up to the hang still arrive: kill once some are in the work file.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (sizeOf(work) <= 0 && child.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      child.kill();
      const int status = child.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
    const std::int64_t kept = sizeOf(work);
    ASSERT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<std::int64_t>(kServerHangsAfter));
    EXPECT_EQ(sizeOf(checkpoint), 1064);
    EXPECT_EQ(sizeOf(target), -1);

    {
      Plx::Download again;
      EXPECT_EQ(run(again, server, {"big.bin"}, downloads_.path(), c.config, 1), Plx::COMPLETED);
    }
    EXPECT_EQ(watch.stop(), 0) << "a partial file stood under the final name";
    EXPECT_EQ(treeOf(downloads_.path()), (Tree{{"big.bin", sha256(content)}}));
    // The second attempt asked for the rest only (encrypted: the end block of the plain work file
    // is digested through the chain, as the server holds it).
    EXPECT_TRUE(server.transcript().hasEvent("end-block matches: big.bin"));
    EXPECT_EQ(locations(server, Direction::sent), std::vector<std::string>{std::to_string(kept)});
  }
}

}  // namespace
