// A download as the agent serves it: the manifest of the requested entries, the engine's responses,
// contents with resumes behind the SHA-1 end-block test, aborts and the end of the agent's work.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/engine/transfer_server/TestAgentPeers.h"

namespace {

// The letters run from 'A' to 'S' and repeat after 19 bytes, a period that divides neither 1000
// nor 2000. Content sent from a wrong offset therefore differs from what is expected: offset 1000
// holds 'M' (1000 % 19 = 12) and offset 2000 holds 'F' (2000 % 19 = 5).
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + i % 19);
  return text;
}

// The engine's side of one pull. A test calls receiveManifest, then sendResponses, then
// receiveFile and confirm for each file asked for, because both peers speak in that order on the
// data channel. `files` is put between the quotes as it stands, so a separator written "\\n" in a
// test is a backslash and an 'n' on the wire, not a line feed.
struct Download : AgentPeers {
  Download(const std::string& files, const std::function<void(const TempFolder&)>& prepare,
           TransferServerOptions options = {})
      : AgentPeers("source",
                   {"file_transfer_type pull", "src_directory /",
                    "varvalue com.tessarin.interactivetransfer.engine.files \"" + files + "\"",
                    "varvalue com.tessarin.interactivetransfer.engine.sdk_files \"ignored\""},
                   std::move(options), prepare) {}

  // The headers of the manifest, up to the server's terminator.
  std::vector<wire::FileHeader> receiveManifest() {
    const TestClient::Element activate = data->readElement();
    EXPECT_EQ(activate.type, wire::activateManifest);
    EXPECT_EQ(activate.stream, 0);
    // One inflater serves the whole manifest, since the elements carry pieces of a single zlib
    // stream and a record may be cut between two of them. Decoding waits until the terminator for
    // the same reason.
    TestInflate inflater;
    std::string bytes;
    for (;;) {
      const TestClient::Element element = data->readElement();
      if (element.type == wire::manifestTerminator) break;
      // An unexpected element ends the loop as well as failing the test; otherwise a closed
      // connection would keep it reading.
      if (element.type != wire::manifestInformation) {
        ADD_FAILURE() << "element " << element.type;
        break;
      }
      bytes += inflater(element.payload);
    }
    EXPECT_TRUE(inflater.ended);
    std::vector<wire::FileHeader> headers;
    std::string error;
    EXPECT_TRUE(wire::decodeHeaders(bytes, headers, error)) << error;
    // decodeHeaders takes the records it has read out of `bytes`, so a remainder here means an
    // incomplete record or stray bytes.
    EXPECT_TRUE(bytes.empty());
    return headers;
  }

  // The records leave in one sync-flushed element and the end of the zlib stream in a second one,
  // so the server has to carry its inflater over from element to element. The terminator follows
  // with no payload.
  void sendResponses(const std::vector<wire::FileResponse>& responses) {
    TestDeflate deflater;
    std::string records;
    for (const wire::FileResponse& response : responses) records += wire::encode(response);
    data->sendElement(wire::manifestResponse, 0, deflater(records, Z_SYNC_FLUSH));
    data->sendElement(wire::manifestResponse, 0, deflater(std::string(), Z_FINISH));
    data->sendElement(wire::manifestTerminator, 0);
  }

  struct Received {
    std::uint32_t sequence = 0;
    // Empty when no location element came, which the tests tell apart from an explicit "0".
    std::optional<std::string> location;
    std::string content;
    std::string terminator;
  };
  // One file's elements, from "activate_stream" to "data terminator".
  Received receiveFile() {
    Received file;
    const TestClient::Element activate = data->readElement();
    EXPECT_EQ(activate.type, wire::activateStream);
    EXPECT_EQ(activate.stream, 1);
    const std::string text = wire::textOf(activate.payload);
    EXPECT_EQ(text.substr(text.find(' ')), " fast");
    // stoul stops at the blank, so "2 fast" gives sequence 2.
    file.sequence = static_cast<std::uint32_t>(std::stoul(text));
    for (;;) {
      const TestClient::Element element = data->readElement();
      if (element.type == wire::setLocation) file.location = wire::textOf(element.payload);
      else if (element.type == wire::data) file.content += element.payload;
      else if (element.type == wire::dataTerminator) {
        file.terminator = wire::textOf(element.payload);
        return file;
      } else {
        ADD_FAILURE() << "element " << element.type;
        return file;
      }
    }
  }
  // Repeats the byte count the server announced, then the sequence: "100000 0" confirms file 0
  // with 100000 bytes. The tests send it before they expect the next file or "slave_done: 0".
  void confirm(const Received& file) {
    data->sendElement(wire::fileComplete, 1, wire::text(file.terminator + " " + std::to_string(file.sequence)));
  }
};

wire::FileResponse response(std::uint32_t sequence, std::uint8_t disposition = wire::sendFile) {
  wire::FileResponse answer;
  answer.sequence = sequence;
  answer.disposition = disposition;
  return answer;
}

// Covers the plain course of a transfer: a large file, an entry that does not exist and a folder
// with its children. The two separators differ on purpose: the first reaches the server as two
// backslashes and an 'n', the second as one backslash and an 'n', and both must split the list.
TEST(Download, RequestedEntriesAreDescribedThenSentOneAfterTheOther) {
  // Too long for one data element, so receiveFile has to join several.
  const std::string big = pattern(100000);
  Download download("a.txt\\\\nmissing.txt\\nfolder", [&](const TempFolder& root) {
    root.write("a.txt", big);
    std::filesystem::create_directory(root.file("folder"));
    root.write("folder/c.txt", "cc");
    root.write("folder/b.txt", "b");
  });
  ASSERT_TRUE(download.ready);
  const auto headers = download.receiveManifest();
  // The missing entry gets neither a header nor a sequence number, so "folder" is number 1. The
  // folder's children follow it in name order, although c.txt was written before b.txt.
  ASSERT_EQ(headers.size(), 4u);
  const char* names[] = {"a.txt", "folder", "folder/b.txt", "folder/c.txt"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(headers[i].name, names[i]);
    EXPECT_EQ(headers[i].sequence, i);
  }
  struct stat status {};
  ASSERT_EQ(::stat(download.root.file("a.txt").c_str(), &status), 0);
  EXPECT_EQ(headers[0].size, big.size());
  EXPECT_EQ(headers[0].restartable, 1);
  // File id, device and time must be those of the file on disk; the resume test below relies on
  // them staying the same from one attempt to the next.
  EXPECT_EQ(headers[0].fileId, static_cast<std::uint64_t>(status.st_ino));
  EXPECT_EQ(headers[0].device, static_cast<std::uint32_t>(status.st_dev));
  EXPECT_EQ(headers[0].modifyTime, static_cast<std::uint32_t>(status.st_mtime));
  EXPECT_TRUE(headers[0].isRegular());
  EXPECT_TRUE(headers[1].isDirectory());
  EXPECT_EQ(headers[1].restartable, 0);
  EXPECT_TRUE(download.server->transcript().hasEvent("missing missing.txt"));

  // The folder is already there ("donefile"); the three files are asked for.
  download.sendResponses({response(0), response(1, wire::doneFile), response(2), response(3)});
  // Keyed by sequence, so the contents are checked by number whatever order the files arrive in.
  std::map<std::uint32_t, std::string> contents;
  for (int i = 0; i < 3; ++i) {
    const Download::Received file = download.receiveFile();
    EXPECT_FALSE(file.location);
    EXPECT_EQ(file.terminator, std::to_string(file.content.size()));
    contents[file.sequence] = file.content;
    download.confirm(file);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes.
  EXPECT_TRUE(contents[0] == big);
  EXPECT_EQ(contents[2], "b");
  EXPECT_EQ(contents[3], "cc");
  // Comes only once the three requested files are confirmed; the folder answered with doneFile
  // needs no confirmation.
  EXPECT_EQ(download.control->readLine(), "slave_done: 0");
  download.control->sendLine("command: postpackage normal");
  EXPECT_EQ(download.control->readLine(), "command: complete 0");
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(download.server->faults().empty()) << download.server->faults().front();
}

TEST(Download, SkippedAndFailedAnswersAreNotSent) {
  Download download("one\\ntwo\\nthree", [](const TempFolder& root) {
    root.write("one", "1");
    root.write("two", "2");
    root.write("three", "3");
  });
  ASSERT_TRUE(download.ready);
  ASSERT_EQ(download.receiveManifest().size(), 3u);
  // Only sequence 1 asks for content. The first file received must be that one, and a single
  // confirmation must be enough to end the work, with result 0 even though one answer reports an
  // error.
  download.sendResponses({response(0, wire::skipFile), response(1), response(2, wire::skipFileWithError)});
  const Download::Received file = download.receiveFile();
  EXPECT_EQ(file.sequence, 1u);
  download.confirm(file);
  EXPECT_EQ(download.control->readLine(), "slave_done: 0");
}

// A list as the transfer library joins it: a UNC path, "\new" and "a\nb" are each one entry.
TEST(Download, NamesThatHoldSeparatorCharactersAreOneEntryEach) {
  // Unescaped, the list is \\nas01\share\f.txt, \new and a\nb, each closed by two backslashes and
  // an 'n'. The first name itself begins with those three characters and the other two contain a
  // backslash and an 'n', so a plain search for either separator would cut them apart.
  Download download("\\\\nas01\\share\\f.txt\\\\n\\new\\\\na\\nb\\\\n", [](const TempFolder& root) {
    std::filesystem::create_directories(root.file("nas01/share"));
    std::filesystem::create_directories(root.file("a"));
    root.write("nas01/share/f.txt", "f");
    root.write("new", "n");
    root.write("a/nb", "b");
  });
  ASSERT_TRUE(download.ready);
  const auto headers = download.receiveManifest();
  ASSERT_EQ(headers.size(), 3u);
  // The headers repeat the names as requested, backslashes included, while the files on disk lie
  // at nas01/share/f.txt, new and a/nb.
  EXPECT_EQ(headers[0].name, "\\\\nas01\\share\\f.txt");
  EXPECT_EQ(headers[1].name, "\\new");
  EXPECT_EQ(headers[2].name, "a\\nb");
}

// A ".." component is refused and leaves an event instead of a header. A leading '/' is accepted
// because it is taken from the server's root, and the header keeps the name with its slash.
TEST(Download, EntriesOutsideTheRootAreNotDescribed) {
  Download download("../escape\\n/inside.txt", [](const TempFolder& root) { root.write("inside.txt", "in"); });
  ASSERT_TRUE(download.ready);
  const auto headers = download.receiveManifest();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "/inside.txt");
  EXPECT_TRUE(download.server->transcript().hasEvent("refused ../escape"));
}

// `location` is the text expected in the location element and `sentFrom` the same offset as a
// number, used to cut the expected content.
struct ResumeCase {
  const char* name;
  bool digestMatches;
  const char* location;
  std::size_t sentFrom;
};

class DownloadResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(DownloadResume, EndBlockTestDecidesWhereTheContentStarts) {
  const std::string content = pattern(5000);
  Download download("file.bin", [&](const TempFolder& root) { root.write("file.bin", content); });
  ASSERT_TRUE(download.ready);
  ASSERT_EQ(download.receiveManifest().size(), 1u);
  wire::FileResponse resume = response(0);
  // The checked block covers bytes 1000 to 1999 and so ends exactly at the checkpoint, 2000.
  resume.checkpointOffset = 2000;
  wire::EndBlock block;
  block.start = 1000;
  block.length = 1000;
  SHA1(reinterpret_cast<const unsigned char*>(content.data() + 1000), 1000, block.digest.data());
  // One flipped bit makes the digest differ while offset and length stay valid, so the digest
  // alone decides the case.
  if (!GetParam().digestMatches) block.digest[0] ^= 1;
  resume.endBlock = block;
  download.sendResponses({resume});
  const Download::Received file = download.receiveFile();
  EXPECT_EQ(file.location, std::optional<std::string>(GetParam().location));
  EXPECT_TRUE(file.content == content.substr(GetParam().sentFrom));
  // The terminator counts the bytes sent in this attempt, not the file's size: 5000 - 2000 = 3000
  // after a match, 5000 after a mismatch.
  EXPECT_EQ(file.terminator, std::to_string(content.size() - GetParam().sentFrom));
  download.confirm(file);
  EXPECT_EQ(download.control->readLine(), "slave_done: 0");
}

INSTANTIATE_TEST_SUITE_P(Digests, DownloadResume,
                         ::testing::Values(ResumeCase{"matching", true, "2000", 2000}, ResumeCase{"differing", false, "0", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Download, AbortedFileIsAcknowledgedAndSentAgainFromTheStart) {
  Download download("file.txt", [](const TempFolder& root) { root.write("file.txt", "content"); });
  ASSERT_TRUE(download.ready);
  ASSERT_EQ(download.receiveManifest().size(), 1u);
  download.sendResponses({response(0)});
  const Download::Received first = download.receiveFile();
  EXPECT_FALSE(first.location);
  // Sent in place of the confirmation. The leading 0 is the file's sequence, and the
  // acknowledgement carries just that number.
  download.data->sendElement(wire::abortFile, 1, wire::text("0 Error writing work file"));
  const TestClient::Element ack = download.data->readElement();
  EXPECT_EQ(ack.type, wire::abortAcknowledgement);
  EXPECT_EQ(ack.payload, wire::text("0"));
  const Download::Received again = download.receiveFile();
  // The repeat names its start explicitly, whereas the first sending had no location element at
  // all.
  EXPECT_EQ(again.location, std::optional<std::string>("0"));
  EXPECT_EQ(again.content, "content");
  download.confirm(again);
  EXPECT_EQ(download.control->readLine(), "slave_done: 0");
}

TEST(Download, WrongCompletionCountIsAFault) {
  Download download("file.txt", [](const TempFolder& root) { root.write("file.txt", "content"); });
  ASSERT_TRUE(download.ready);
  ASSERT_EQ(download.receiveManifest().size(), 1u);
  download.sendResponses({response(0)});
  download.receiveFile();
  // "content" has 7 bytes, so a count of 6 contradicts the terminator. The server records the
  // fault but still finishes with "slave_done: 0", so a test has to look at faults() to notice it.
  download.data->sendElement(wire::fileComplete, 1, wire::text("6 0"));
  EXPECT_EQ(download.control->readLine(), "slave_done: 0");
  EXPECT_EQ(download.server->faults(), std::vector<std::string>{"file complete \"6 0\" for file 0 of 7 bytes"});
}

TEST(Download, AttemptDroppedMidFileResumesBehindItsCheckpointWithStableFileIds) {
  const std::string content = pattern(300000);
  TransferServerOptions options;
  // Only the first data channel; the drop falls inside the third data element, so two arrive whole.
  options.faults.push_back({Channel::data, 0, 150000, UINT64_MAX});
  Download download("file.bin", [&](const TempFolder& root) { root.write("file.bin", content); }, options);
  ASSERT_TRUE(download.ready);
  const auto first = download.receiveManifest();
  ASSERT_EQ(first.size(), 1u);
  download.sendResponses({response(0)});
  std::string part;
  // Reads until type -1, which readElement gives once the connection has dropped. Other elements,
  // such as the stream's activation, are passed over.
  for (TestClient::Element element = download.data->readElement(); element.type != -1;
       element = download.data->readElement())
    if (element.type == wire::data) part += element.payload;
  // An exact multiple shows that no bytes of the cut third element were counted; the checkpoint
  // below depends on that.
  ASSERT_EQ(part.size(), 2 * wire::maxFileBytesPerElement);

  download.reconnect();
  ASSERT_TRUE(download.ready);
  const auto second = download.receiveManifest();
  ASSERT_EQ(second.size(), 1u);
  // An engine can only match its partial file to the new manifest if identity, time and size are
  // unchanged after the reconnect.
  EXPECT_EQ(second[0].fileId, first[0].fileId);
  EXPECT_EQ(second[0].device, first[0].device);
  EXPECT_EQ(second[0].modifyTime, first[0].modifyTime);
  EXPECT_EQ(second[0].size, first[0].size);
  wire::FileResponse resume = response(0);
  resume.checkpointOffset = static_cast<std::int64_t>(part.size());
  wire::EndBlock block;
  // The block covers everything received so far, so the server has to hash the whole prefix before
  // it may skip it.
  block.length = static_cast<std::uint32_t>(part.size());
  SHA1(reinterpret_cast<const unsigned char*>(part.data()), part.size(), block.digest.data());
  resume.endBlock = block;
  download.sendResponses({resume});
  const Download::Received rest = download.receiveFile();
  EXPECT_EQ(rest.location, std::optional<std::string>(std::to_string(part.size())));
  // Joining both parts gives the original only if the second attempt starts exactly where the
  // first one stopped, without gap or overlap.
  EXPECT_TRUE(part + rest.content == content);
  download.confirm(rest);
  EXPECT_EQ(download.control->readLine(), "slave_done: 0");
}

}  // namespace
