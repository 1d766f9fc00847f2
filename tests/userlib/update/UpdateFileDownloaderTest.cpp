#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <thread>

#include "common/AppPathConfigurator.h"
#include "config/JsonConfig.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"
#include "tests/standin_services/NoUpdateInfo.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/Collector.h"
#include "tests/support/FileText.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PathServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/Unprivileged.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "tests/userlib/update/UpdateServerModules.h"
#include "userlib/update/UpdateFileDownloader.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoPath = "/tessarin_app/tessarin-app-info.xml";
constexpr const char* kConnectionText = "Could not connect to update server. Please try again.";
constexpr const char* kFolderText = "Could not download update. The update folder could not be created.";
constexpr const char* kDiskText = "Could not download update. The update file could not be written to disk.";
constexpr const char* kNotGenuineText = "Could not download update. The update file is not the published installer.";

// `published`: the document's "sha256" and "signature" elements (UpdateServerModules::publishedAs).
std::string infoDocument(const std::string& version, const std::string& file, const std::string& published = "") {
  return "<tessarin-app>\n  <version>" + version + "</version>\n  <file>" + file +
         "</file>\n  <location>releases</location>\n" + published + "  <release-notes>https://notes.test/" + version +
         "</release-notes>\n</tessarin-app>\n";
}

// Bytes of every value, NUL and line breaks among them.
std::string installerBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Every file and folder under `root`, as paths relative to it.
std::set<std::string> entriesUnder(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.insert(fs::relative(entry.path(), root));
  return entries;
}

// The update server's modules around a downloader, whose callbacks report to downloads_ and failures_.
class UpdateDownload : public ::testing::Test, protected UpdateServerModules {
 protected:
  ~UpdateDownload() override { downloader_.reset(); }

  // A downloader whose running version is `running`, its callbacks reporting to downloads_ and
  // failures_.
  UpdateFileDownloader& makeDownloader(const std::string& running) {
    downloader_ = std::make_shared<UpdateFileDownloader>(std::make_shared<FixedVersionChecker>(running),
                                                         [this](const std::string& url) {
                                                           ++reportersMade_;
                                                           return gaReporterFactory()(url);
                                                         });
    downloader_->setDownloadedCallback([this](const UpdateInfo& info) { downloads_.add(info); });
    downloader_->setDownloadFailedCallback([this](const std::string& text) { failures_.add(text); });
    return *downloader_;
  }

  // Drops the downloader; its reporter sends what it still has queued first, so the sink has every
  // event afterwards.
  void dropDownloader() { downloader_.reset(); }

  std::string updatesFile(const std::string& name) const { return base_ + "/Updates/" + name; }

  Collector<UpdateInfo> downloads_;
  Collector<std::string> failures_;
  std::atomic<int> reportersMade_{0};
  std::shared_ptr<UpdateFileDownloader> downloader_;
};

}  // namespace

TEST_F(UpdateDownload, NewerVersionIsDownloadedIntoUpdates) {
  const std::string installer = installerBytes((3 << 20) + 12345);
  server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe", publishedAs(installer)));
  server_.setBody("/releases/TessarinSetup.exe", installer);

  EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "updateavailable");
  ASSERT_TRUE(downloads_.waitFor(1));
  ASSERT_EQ(downloads_.values().size(), 1u);
  EXPECT_TRUE(failures_.values().empty());
  EXPECT_EQ(downloads_.values()[0].latestVersion, "2.0.0");
  EXPECT_EQ(downloads_.values()[0].fileName, "TessarinSetup.exe");
  EXPECT_EQ(downloads_.values()[0].releaseNotes, "https://notes.test/2.0.0");
  EXPECT_TRUE(test_files::read(updatesFile("TessarinSetup.exe")) == installer);
  // Nothing else was left behind (no temporary file).
  EXPECT_EQ(entriesUnder(base_),
            (std::set<std::string>{"TessarinClient.json", "Updates", "Updates/TessarinSetup.exe"}));
  EXPECT_EQ(server_.requestLines(), (std::vector<std::string>{"GET /tessarin_app/tessarin-app-info.xml HTTP/1.1",
                                                              "GET /releases/TessarinSetup.exe HTTP/1.1"}));
  // The check time went into the configuration file.
  EXPECT_FALSE(config_.getUpdateChecked().empty());
  EXPECT_NE(test_files::read(base_ + "/TessarinClient.json").find(config_.getUpdateChecked()), std::string::npos);

  ASSERT_TRUE(sink_.waitForEvents(1));
  dropDownloader();
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ec"], "TessarinAppInstall");
  EXPECT_EQ(events[0]["ea"], "update-downloaded-menu-click");
  EXPECT_EQ(events[0]["el"], "2.0.0");
  EXPECT_FALSE(events[0].isMember("ev"));
  EXPECT_EQ(reportersMade_, 1);
}

TEST_F(UpdateDownload, SameVersionIsTheLatestOne) {
  for (const char* latest : {"1.9.5", "1.9.5.7", "1.9.4"}) {
    SCOPED_TRACE(latest);
    writeConfig(", \"update-checked\": \"2020-01-02 03:04:05\"");
    server_.setBody(kInfoPath, infoDocument(latest, "TessarinSetup.exe"));
    EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(9), "latest");
    EXPECT_NE(config_.getUpdateChecked(), "2020-01-02 03:04:05");
    dropDownloader();
  }
  EXPECT_EQ(server_.requestsFor("/releases/TessarinSetup.exe"), 0u);
  EXPECT_TRUE(downloads_.values().empty() && failures_.values().empty());
  EXPECT_EQ(sink_.connectionCount(), 0u);
  EXPECT_FALSE(fs::exists(base_ + "/Updates"));
}

// The update stand-in's answer when there is no update: the latest version, said at info, and no
// warning (the document names every element the reader asks for).
TEST_F(UpdateDownload, TheNoUpdateAnswerIsTheLatestVersionWithoutAWarning) {
  LineCapture capture;
  for (const char* name : {"UpdateChecker", "UpdateFileDownloader"}) logger::get_logger(name)->set_level(logger::trace);
  server_.setBody(kInfoPath, standin::kNoUpdateInfo);
  EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(9), "latest");
  EXPECT_TRUE(capture.hasLineEndingWith("[UpdateFileDownloader-INFO] Running v1.9.5, latest available version"));
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find("-WARN]"), std::string::npos) << line;
    EXPECT_EQ(line.find("-ERROR]"), std::string::npos) << line;
  }
  EXPECT_EQ(sink_.connectionCount(), 0u);
  EXPECT_FALSE(fs::exists(base_ + "/Updates"));
}

// A failed information request stores no check time, so the next automatic check tries again, and
// keeps the record of the last request that worked.
TEST_F(UpdateDownload, FailedInformationRequestChangesNothing) {
  writeConfig(", \"update-checked\": \"2020-01-02 03:04:05\"");
  UpdateFileDownloader& downloader = makeDownloader("1.9.5");
  EXPECT_EQ(downloader.checkForUpdate(10), "fail");
  EXPECT_EQ(config_.getUpdateChecked(), "2020-01-02 03:04:05");
  EXPECT_NE(test_files::read(base_ + "/TessarinClient.json").find("2020-01-02 03:04:05"), std::string::npos);

  server_.setBody(kInfoPath, infoDocument("1.9.5", "TessarinSetup.exe"));
  EXPECT_EQ(downloader.checkForUpdate(10), "latest");
  const std::string checked = config_.getUpdateChecked();
  server_.setAnswer(kInfoPath, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(downloader.checkForUpdate(10), "fail");
  EXPECT_EQ(config_.getUpdateChecked(), checked);
  EXPECT_EQ(downloader.getUpdateInfo().latestVersion, "1.9.5");
  EXPECT_EQ(downloader.getReleaseNotes(), "https://notes.test/1.9.5");
  EXPECT_TRUE(downloads_.values().empty() && failures_.values().empty());
}

// Download failures reach the update service as the connection text, and nothing is written: an
// installer that is not there, and one longer than the installer limit, which is refused from its
// declared length before its body is read (the server sends none).
TEST_F(UpdateDownload, FailedDownloadsGiveTheConnectionTextAndWriteNothing) {
  const std::string tooLong = "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(UpdateFileDownloader::maxInstallerBytes + 1) + "\r\n\r\n";
  const std::pair<const char*, std::string> answers[] = {
      {"missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"too long", tooLong},
  };
  std::size_t calls = 0;
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe"));
    server_.setAnswer("/releases/TessarinSetup.exe", answer);
    EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(11), "updateavailable");
    ASSERT_TRUE(failures_.waitFor(++calls));
    ASSERT_EQ(failures_.values().size(), calls);
    EXPECT_EQ(failures_.values().back(), kConnectionText);
    EXPECT_TRUE(downloads_.values().empty());
    EXPECT_EQ(entriesUnder(base_), std::set<std::string>{"TessarinClient.json"});
  }
}

TEST_F(UpdateDownload, InstallerAlreadyInUpdatesIsOfferedAtOnce) {
  ::mkdir((base_ + "/Updates").c_str(), 0755);
  std::ofstream(updatesFile("TessarinSetup.exe")) << "earlier download";
  server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe", publishedAs("earlier download")));
  server_.setBody("/releases/TessarinSetup.exe", "new bytes");

  EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "updateavailable");
  // Called before checkForUpdate returned, on this thread.
  ASSERT_EQ(downloads_.values().size(), 1u);
  EXPECT_EQ(downloads_.values()[0].fileName, "TessarinSetup.exe");
  EXPECT_EQ(server_.requestsFor("/releases/TessarinSetup.exe"), 0u);
  EXPECT_EQ(test_files::read(updatesFile("TessarinSetup.exe")), "earlier download");
  dropDownloader();
  EXPECT_EQ(sink_.connectionCount(), 0u);
  EXPECT_EQ(reportersMade_, 0);
}

// An installer in "Updates" that is not the published one (another release's, or changed on disk) is
// not offered: it goes, and the published one is downloaded in its place.
TEST_F(UpdateDownload, InstallerInUpdatesThatIsNotThePublishedOneIsDownloadedAgain) {
  ::mkdir((base_ + "/Updates").c_str(), 0755);
  std::ofstream(updatesFile("TessarinSetup.exe")) << "earlier download";
  server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe", publishedAs("new bytes")));
  server_.setBody("/releases/TessarinSetup.exe", "new bytes");

  EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "updateavailable");
  ASSERT_TRUE(downloads_.waitFor(1));
  EXPECT_EQ(downloads_.values().size(), 1u);
  EXPECT_TRUE(failures_.values().empty());
  EXPECT_EQ(server_.requestsFor("/releases/TessarinSetup.exe"), 1u);
  EXPECT_EQ(test_files::read(updatesFile("TessarinSetup.exe")), "new bytes");
}

// A download is kept and offered only when its SHA-256 is the published one and the published
// signature verifies over it with the update signing key; any other body (or a record or key that
// does not fit) gives the integrity text, and nothing stays in "Updates", not even a temporary file.
TEST_F(UpdateDownload, InstallerThatIsNotThePublishedOneIsNotKept) {
  const std::string installer = installerBytes((1 << 20) + 3);
  std::string changed = installer;
  changed[777777] ^= 0x01;
  const auto hashOf = [](const std::string& bytes) { return "  <sha256>" + sha256Hex(bytes) + "</sha256>\n"; };
  const auto signatureOf = [](const TestSigningKey& key, const std::string& bytes) {
    return "  <signature>" + key.sign(bytes) + "</signature>\n";
  };
  const std::string hash = hashOf(installer), signature = signatureOf(signingKey_, installer);
  std::string upperHash = hash;
  for (char& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string published, body;
    bool withKey;
  };
  const Case cases[] = {
      {"a byte changed on the way", publishedAs(installer), changed, true},
      {"one byte short", publishedAs(installer), installer.substr(0, installer.size() - 1), true},
      {"the published hash of other bytes", hashOf(changed) + signature, installer, true},
      {"the signature of other bytes", hash + signatureOf(signingKey_, changed), installer, true},
      {"signed with another key", hash + signatureOf(TestSigningKey(), installer), installer, true},
      {"no signature", hash, installer, true},
      {"no hash", signature, installer, true},
      {"the hash in capitals", upperHash + signature, installer, true},
      {"no signing key configured", publishedAs(installer), installer, false},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withKey) {
      writeConfig("");
    } else {
      std::ofstream(base_ + "/TessarinClient.json") << "{\"update-url\": \"" << server_.hostAndPort() << "\"}";
      ASSERT_TRUE(config_.load());
    }
    server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe", c.published));
    server_.setBody("/releases/TessarinSetup.exe", c.body);
    EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "updateavailable");
    ASSERT_TRUE(failures_.waitFor(++calls));
    EXPECT_EQ(failures_.values().back(), kNotGenuineText);
    EXPECT_TRUE(downloads_.values().empty());
    EXPECT_EQ(entriesUnder(base_), (std::set<std::string>{"TessarinClient.json", "Updates"}));
    dropDownloader();
  }
}

// The record's location and file name reach the request only percent-encoded, segment by segment: a
// "?" or "#" cannot turn part of the path into a query, and no blank, line break or NUL of the update
// information reaches the request line (or the log line that names the URL).
TEST_F(UpdateDownload, DownloadPathIsEncodedSegmentBySegment) {
  const struct {
    std::string location, file, path;
  } cases[] = {
      {"releases", "TessarinSetup.exe", "/releases/TessarinSetup.exe"},
      {"a/b", "Tessarin Setup.exe", "/a/b/Tessarin%20Setup.exe"},
      {"x?y#z", "s.exe?v=1", "/x%3Fy%23z/s.exe%3Fv%3D1"},
      {std::string("r\r\nHost: elsewhere\0", 19), "e%2e.exe", "/r%0D%0AHost%3A%20elsewhere%00/e%252e.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.setBody(kInfoPath, "<version>2.0.0</version><file>" + c.file + "</file><location>" + c.location +
                                   "</location>" + publishedAs("installer"));
    server_.setBody(c.path, "installer");
    const std::size_t before = downloads_.values().size();
    EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "updateavailable");
    ASSERT_TRUE(downloads_.waitFor(before + 1));
    EXPECT_EQ(server_.requestLines().back(), "GET " + c.path + " HTTP/1.1");
    EXPECT_TRUE(failures_.values().empty());
    dropDownloader();
    fs::remove_all(base_ + "/Updates");
  }
}

// A "file" that is not a plain file name would put the installer outside "Updates" (or, on the
// designed system, into another folder or a stream of a file): the check fails, nothing is
// requested, nothing is written anywhere.
TEST_F(UpdateDownload, InstallerNamesThatLeaveUpdatesAreRefused) {
  for (const char* name : {"../e.exe", "a/b.exe", "a\\b.exe", "C:e.exe", ".", ".."}) {
    SCOPED_TRACE(name);
    server_.setBody(kInfoPath, infoDocument("2.0.0", name));
    server_.setBody(std::string("/releases/") + name, "installer");
    EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "fail");
    dropDownloader();
  }
  EXPECT_EQ(entriesUnder(root_.path()), (std::set<std::string>{"app", "app/TessarinClient.json"}));
  for (const std::string& line : server_.requestLines()) EXPECT_EQ(line, "GET /tessarin_app/tessarin-app-info.xml HTTP/1.1");
  EXPECT_TRUE(downloads_.values().empty() && failures_.values().empty());
  EXPECT_EQ(sink_.connectionCount(), 0u);
}

// A file where the folder should be: the folder cannot be made, and a file that exists under that
// name is not taken for the folder.
TEST_F(UpdateDownload, FileInPlaceOfTheUpdatesFolderGivesTheFolderText) {
  std::ofstream(base_ + "/Updates") << "not a folder";
  server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe"));
  server_.setBody("/releases/TessarinSetup.exe", "installer");
  EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(10), "updateavailable");
  ASSERT_TRUE(failures_.waitFor(1));
  EXPECT_EQ(failures_.values(), std::vector<std::string>{kFolderText});
  EXPECT_EQ(test_files::read(base_ + "/Updates"), "not a folder");
}

// A write that fails part-way (the file size limit of the process, with SIGXFSZ ignored, makes the
// system refuse the rest): the disk text, and neither the installer's name nor a temporary file is
// left in "Updates".
TEST_F(UpdateDownload, FailingWriteLeavesNoFile) {
  server_.setBody(kInfoPath, infoDocument("2.0.0", "TessarinSetup.exe"));
  server_.setBody("/releases/TessarinSetup.exe", installerBytes(1 << 20));
  UpdateFileDownloader& downloader = makeDownloader("1.9.5");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string status = downloader.checkForUpdate(10);
  const bool called = failures_.waitFor(1);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);

  EXPECT_EQ(status, "updateavailable");
  ASSERT_TRUE(called);
  EXPECT_EQ(failures_.values(), std::vector<std::string>{kDiskText});
  EXPECT_TRUE(downloads_.values().empty());
  EXPECT_EQ(entriesUnder(base_), (std::set<std::string>{"TessarinClient.json", "Updates"}));
}

// While a download runs, a new check replaces the record but starts no second download (and sends
// no second event); the running one reports the record that named its file.
TEST_F(UpdateDownload, RunningDownloadKeepsItsRecordAndRunsOnce) {
  server_.setBody(kInfoPath, infoDocument("2.0.0", "A.exe", publishedAs("installer A")));
  server_.setBody("/releases/A.exe", "installer A");
  server_.hold("/releases/A.exe");
  UpdateFileDownloader& downloader = makeDownloader("1.9.5");
  EXPECT_EQ(downloader.checkForUpdate(9), "updateavailable");
  ASSERT_TRUE(server_.waitForRequests("/releases/A.exe", 1));

  server_.setBody(kInfoPath, infoDocument("2.1.0", "B.exe", publishedAs("installer B")));
  server_.setBody("/releases/B.exe", "installer B");
  EXPECT_EQ(downloader.checkForUpdate(10), "updateavailable");
  EXPECT_EQ(downloader.getUpdateInfo().fileName, "B.exe");
  server_.release("/releases/A.exe");
  ASSERT_TRUE(downloads_.waitFor(1));
  ASSERT_EQ(downloads_.values().size(), 1u);
  EXPECT_EQ(downloads_.values()[0].fileName, "A.exe");
  EXPECT_EQ(downloads_.values()[0].latestVersion, "2.0.0");
  EXPECT_EQ(test_files::read(updatesFile("A.exe")), "installer A");
  EXPECT_EQ(server_.requestsFor("/releases/B.exe"), 0u);

  // Once it has ended, the next check downloads the newer one.
  EXPECT_EQ(downloader.checkForUpdate(10), "updateavailable");
  ASSERT_TRUE(downloads_.waitFor(2));
  ASSERT_EQ(downloads_.values().size(), 2u);
  EXPECT_EQ(downloads_.values()[1].fileName, "B.exe");
  ASSERT_TRUE(sink_.waitForEvents(2));
  dropDownloader();
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 2u);
  std::multiset<std::string> labels{events[0]["ea"].asString() + " " + events[0]["el"].asString(),
                                    events[1]["ea"].asString() + " " + events[1]["el"].asString()};
  EXPECT_EQ(labels, (std::multiset<std::string>{"update-downloaded-automatic 2.0.0",
                                                "update-downloaded-menu-click 2.1.0"}));
}

namespace {

// Every regular file under `folder` with its size (none when the folder is missing).
std::map<std::string, std::uintmax_t> fileSizes(const std::string& folder) {
  std::map<std::string, std::uintmax_t> sizes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.is_regular_file()) sizes[entry.path().filename()] = entry.file_size();
  return sizes;
}

}  // namespace

// The installer reaches the disk while it arrives, and only a whole one reaches its name. The server
// sends the head and the first half, then waits until half of the body stands in a file of "Updates"
// (a downloader that held the body in memory would never write it before the end, and the server gives
// up); then "whole" sends the rest, and "cut short" closes the connection: the connection text, and no
// file of any name is left in "Updates".
TEST_F(UpdateDownload, InstallerIsWrittenAsItArrivesAndOnlyAWholeOneIsKept) {
  const std::string installer = installerBytes(4 << 20);
  const std::size_t half = installer.size() / 2;
  const std::string published = publishedAs(installer);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "cut short");
    std::atomic<bool> sawHalfOnDisk{false};
    LoopbackServer installerServer(
        [&](LoopbackConnection& connection) {
          for (;;) {
            const std::string request = connection.readRequest();
            if (request.empty()) return;
            if (request.rfind("GET /releases/", 0) != 0) {
              if (!connection.send(httpAnswer(200, infoDocument("2.0.0", "TessarinSetup.exe", published)))) return;
              continue;
            }
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(installer.size()) + "\r\n\r\n" +
                            installer.substr(0, half));
            for (int i = 0; i < 1000 && !sawHalfOnDisk; ++i) {
              for (const auto& [name, size] : fileSizes(base_ + "/Updates"))
                if (size >= half) sawHalfOnDisk = true;
              if (!sawHalfOnDisk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (whole && sawHalfOnDisk) connection.send(installer.substr(half));
            connection.close();
            return;
          }
        },
        ServerTls{serverCertificate_.certificatePem, serverCertificate_.keyPem, ""});
    writeConfig("", "127.0.0.1:" + std::to_string(installerServer.port()));
    EXPECT_EQ(makeDownloader("1.9.5").checkForUpdate(9), "updateavailable");
    ASSERT_TRUE(whole ? downloads_.waitFor(1) : failures_.waitFor(1));
    EXPECT_TRUE(sawHalfOnDisk);
    if (whole) {
      EXPECT_TRUE(test_files::read(updatesFile("TessarinSetup.exe")) == installer);
      EXPECT_EQ(fileSizes(base_ + "/Updates").size(), 1u);
      fs::remove(updatesFile("TessarinSetup.exe"));
    } else {
      EXPECT_EQ(failures_.values(), std::vector<std::string>{kConnectionText});
      EXPECT_EQ(fileSizes(base_ + "/Updates"), (std::map<std::string, std::uintmax_t>{}));
    }
    dropDownloader();
  }
  EXPECT_EQ(downloads_.values().size(), 1u);
  EXPECT_EQ(failures_.values().size(), 1u);
}

namespace {

// An HTTP client module that answers every GET at once, on the caller's thread, with one answer.
class OneAnswerClient : public IHttpClientAdapter {
 public:
  OneAnswerClient(std::int32_t status, std::string body) : status_(status), body_(std::move(body)) {}
  void getAsync(const RestRequest& info, RestCallback callback) override { callback(get(info)); }
  std::shared_ptr<RestResponse> get(const RestRequest&) override {
    auto response = std::make_shared<RestResponse>();
    response->setStatusCode(status_);
    response->setBody(body_);
    return response;
  }
  std::shared_ptr<RestResponse> post(const RestRequest&) override { throw std::logic_error("not used"); }
  void postAsync(const RestRequest&, RestCallback) override { throw std::logic_error("not used"); }
  std::shared_ptr<RestResponse> put(const RestRequest&) override { throw std::logic_error("not used"); }
  std::shared_ptr<RestResponse> del(const RestRequest&) override { throw std::logic_error("not used"); }

 private:
  std::int32_t status_;
  std::string body_;
};

}  // namespace

// An application folder the user may not write to: "Updates" cannot be made there. Run in a child
// that gives up root (CI runs as root, for whom the folder's mode means nothing) and starts no
// thread, with the download answered at once.
TEST(UpdateFolder, NotCreatableForTheUserGivesTheFolderText) {
  TempFolder root;
  const std::string base = root.file("app");
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(base.c_str(), 0555), 0);
  const int result = runUnprivileged([&] {
    JsonConfig config{fileops::FilePath()};
    OneAnswerClient http(200, "installer");
    AppPathConfigurator paths{fileops::FilePath(base)};
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<IHttpClientAdapter>(&http);
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
    auto downloader = std::make_shared<UpdateFileDownloader>(std::make_shared<FixedVersionChecker>("1.0.0"), nullptr);
    std::string failure;
    downloader->setDownloadFailedCallback([&](const std::string& text) { failure = text; });
    downloader->parseUpdateInfo("<version>2.0.0</version><file>e.exe</file><location>l</location>");
    if (!downloader->downloadUpdate()) return 3;
    if (failure != kFolderText) return 4;
    return downloader->ensureUpdatesFolder() ? 5 : 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(fs::exists(base + "/Updates"));
}
