// The test transfer server as a program (TestTransferServer), reached by the transfer library on the
// real engine as the product reaches it: its JSON line names its port and CA file, an upload is
// stored byte for byte below its folder, an offered file comes down with its fixed pattern, its
// journal holds the session and never the logon's password, and SIGTERM ends it with 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include <json/json.h>

#include "config/JsonValueHelper.h"
#include "sdk/Transfer.h"
#include "tests/sdk_engine/EngineLibraryTest.h"
#include "tests/support/FileText.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
const std::string P = "com.tessarin.interactivetransfer.engine.";

using test_files::read;

// What the program writes for an offered file of `size` bytes.
std::string offeredPattern(std::size_t size) {
  // The letter index restarts at every 65536 bytes, so the alphabet breaks there: byte 65535 is
  // 'p' (65535 % 26 = 15), and byte 65536 is 'a' again, where an unbroken run would give 'q'.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i % 65536) % 26);
  return bytes;
}

// Gives the expected names the same JSON type as the ready line's list, so one comparison covers
// count, order and text.
Json::Value parsedArray(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts) array.append(text);
  return array;
}

class TransferServerProgram : public EngineLibraryTest {
 protected:
  // Arguments in `more` follow the fixed ones. The ready line is read here because its port and CA
  // path are needed before a transfer can be set up. A line that does not parse is only an EXPECT
  // failure, since ASSERT cannot be used in a function that returns a value.
  Json::Value start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--root", folder.file("root"), "--journal", folder.file("server.journal"),
                                          "--ca", folder.file("server-ca.pem"), "--password", "p4ss-w0rd"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    server = std::make_unique<SpawnedProgram>(TESSARIN_TEST_TRANSFER_SERVER, arguments, folder.file("stderr.txt"));
    Json::Value ready;
    EXPECT_TRUE(JsonValueHelper::parseText(server->readLine(), ready, false));
    return ready;
  }

  // Serves both directions through the base class: for an upload `files` are local paths and
  // `destination` is a server folder, for a download it is the reverse. The password must match
  // the one `start` passes. The final state is left for the caller to check.
  static int run(Plx::Transfer& transfer, const Json::Value& ready, const std::vector<std::string>& files,
                 const std::string& destination) {
    transfer.setUser(ready["user"].asString());
    transfer.setPassword("p4ss-w0rd");
    transfer.setCaCertificate(read(ready["ca"].asString()));
    transfer.setProperty(P + "url_list", "cvtcp://localhost:" + std::to_string(ready["port"].asUInt()));
    transfer.setProperty(P + "destination_dir", destination);
    // Without restarts, a failed first attempt cannot be hidden by a later one that succeeds.
    transfer.setMaxRestarts(0);
    transfer.setFiles(files);
    EXPECT_EQ(transfer.start(), 0);
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getStatistics().filesTransferred, files.size());
    return transfer.getState();
  }

  // Declared before `server`, so it is destroyed after it and the program's folder outlives the
  // handle to the program.
  TempFolder folder;
  std::unique_ptr<SpawnedProgram> server;
};

TEST_F(TransferServerProgram, StoresUploadsOffersFilesAndKeepsAJournal) {
  // 70001 bytes run past 65536, so the comparisons also cover the point where the pattern
  // restarts.
  const Json::Value ready = start({"--offer", "docs/report.bin=70001"});
  ASSERT_EQ(ready["service"], "transfer") << ready;
  EXPECT_EQ(ready["root"], folder.file("root"));
  EXPECT_EQ(ready["offered"], parsedArray({"docs/report.bin"}));
  EXPECT_EQ(read(folder.file("root/docs/report.bin")), offeredPattern(70001));

  std::string upload(150001, '\0');
  // The cast keeps the low eight bits: index 8 gives 255, index 9 gives 286 and so 30. As 31 is
  // odd, each run of 256 bytes holds every byte value once, zeros and line ends included.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 + 7);
  const std::string source = folder.write("up.bin", upload);
  {
    SCOPED_TRACE("upload");
    Plx::Upload transfer;
    EXPECT_EQ(run(transfer, ready, {source}, "/uploads"), Plx::COMPLETED);
  }
  EXPECT_EQ(read(folder.file("root/uploads/up.bin")), upload);
  fs::create_directories(folder.file("downloads"));
  {
    SCOPED_TRACE("download");
    Plx::Download transfer;
    EXPECT_EQ(run(transfer, ready, {"docs/report.bin"}, folder.file("downloads")), Plx::COMPLETED);
  }
  // The file lands directly in the destination, without the `docs` folder of its offered name.
  EXPECT_EQ(read(folder.file("downloads/report.bin")), offeredPattern(70001));

  // The program must have ended before the journal is read, because the line about signal 15
  // (SIGTERM) is among those expected.
  EXPECT_EQ(server->stop(SIGTERM), 0);
  const std::string journal = read(folder.file("server.journal"));
  for (const std::string& part : {"listening on 127.0.0.1:" + std::to_string(ready["port"].asUInt()),
                                  std::string("event stored up.bin"), std::string("userdata ******"),
                                  std::string("stopped by signal 15")})
    EXPECT_NE(journal.find(part), std::string::npos) << part;
  EXPECT_EQ(journal.find("p4ss-w0rd"), std::string::npos);
}

TEST_F(TransferServerProgram, DefaultOffersAndBadCommandLines) {
  const Json::Value ready = start();
  EXPECT_EQ(ready["offered"], parsedArray({"offered/sample.txt", "offered/sample.bin"}));
  EXPECT_EQ(fs::file_size(folder.file("root/offered/sample.bin")), 1048576u);
  EXPECT_EQ(server->stop(SIGTERM), 0);

  // In order: no arguments, an option without its value, an offer without a root, a path climbing
  // out of the root, an absolute path, an offer without a size, and an unknown option. Each must
  // end with exit code 2 and no ready line.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {}, {"--root"}, {"--offer", "x=1"}, {"--root", folder.path(), "--offer", "../x=1"},
           {"--root", folder.path(), "--offer", "/etc/x=1"}, {"--root", folder.path(), "--offer", "x"},
           {"--root", folder.path(), "--bogus", "1"}}) {
    SpawnedProgram program(TESSARIN_TEST_TRANSFER_SERVER, arguments);
    EXPECT_EQ(program.readLine(), "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(program.waitForExit(), 2) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
