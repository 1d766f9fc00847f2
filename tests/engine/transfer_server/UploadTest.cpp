// An upload as the agent receives it: the manifest and its responses, file contents written into the
// root, the checks of names and byte counts, planned and resumed responses, and the progress lines.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/transfer_server/TestAgentPeers.h"

namespace {

// Both peers of one upload session. The folder in stored and storeBefore has to match
// tgt_directory, because the receiver drops its leading slash and writes below root/incoming.
struct Upload : AgentPeers {
  explicit Upload(TransferServerOptions options = {})
      : AgentPeers("target", {"file_transfer_type push", "tgt_directory \"/incoming\""}, std::move(options)) {}

  // The manifest of these headers, as the engine sends it; the server's responses up to its terminator.
  std::vector<wire::FileResponse> exchangeManifest(const std::vector<wire::FileHeader>& headers) {
    // The manifest travels on stream 0 and the files on stream 1, so the receiver keeps their
    // states apart.
    data->sendElement(wire::activateManifest, 0);
    TestDeflate deflater;
    std::string records;
    for (const wire::FileHeader& header : headers) records += wire::encode(header);
    // The sync flush delivers all headers in this element, and the next one carries just the end
    // of the zlib stream. Without that end the receiver would record a fault when the terminator
    // arrives.
    data->sendElement(wire::manifestInformation, 0, deflater(records, Z_SYNC_FLUSH));
    data->sendElement(wire::manifestInformation, 0, deflater(std::string(), Z_FINISH));
    data->sendElement(wire::manifestTerminator, 0);
    TestInflate inflater;
    std::string bytes;
    for (;;) {
      const TestClient::Element element = data->readElement();
      if (element.type == wire::manifestTerminator) break;
      // Stopping at the first unexpected element keeps the helper from waiting for a terminator
      // that may not come, for instance after the channel was dropped.
      if (element.type != wire::manifestResponse || element.stream != 0) {
        ADD_FAILURE() << "element " << element.type << " on stream " << element.stream;
        break;
      }
      bytes += inflater(element.payload);
    }
    // The end of the stream shows that the server finished its deflater before sending its
    // terminator.
    EXPECT_TRUE(inflater.ended);
    std::vector<wire::FileResponse> responses;
    std::string error;
    EXPECT_TRUE(wire::decodeResponses(bytes, responses, error)) << error;
    // decodeResponses removes the whole records it has read, so leftover bytes would mean a
    // response that was cut short.
    EXPECT_TRUE(bytes.empty());
    return responses;
  }

  // One file's content on stream 1; the server's answer.
  TestClient::Element sendFile(std::uint32_t sequence, const std::string& content,
                               std::optional<std::uint64_t> location = std::nullopt,
                               std::optional<std::uint64_t> claimed = std::nullopt) {
    // The receiver reads only the number at the front; the word after it has no effect there.
    data->sendElement(wire::activateStream, 1, wire::text(std::to_string(sequence) + " fast"));
    if (location) data->sendElement(wire::setLocation, 1, wire::text(std::to_string(*location)));
    // Empty content sends no data element at all, which leaves the receiver to set the write
    // position at the terminator.
    for (std::size_t at = 0; at < content.size(); at += wire::maxFileBytesPerElement)
      data->sendElement(wire::data, 1, content.substr(at, wire::maxFileBytesPerElement));
    // The claimed count lets a test announce a length other than the one it sent.
    data->sendElement(wire::dataTerminator, 1, wire::text(std::to_string(claimed ? *claimed : content.size())));
    // Reads one element from the data channel. The progress line that follows a completed file
    // arrives on the control channel and is left for the test to read.
    return data->readElement();
  }

  std::string stored(const std::string& name) const { return root.read("incoming/" + name); }
  // A file of an earlier attempt in the target folder.
  void storeBefore(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(root.file("incoming"));
    root.write("incoming/" + name, content);
  }
};

// The letters repeat every 23 bytes, which does not divide the element size of 64000. Byte 64000
// is therefore 'o' (64000 % 23 is 14) and not 'a', so an element written at the wrong place shows
// up in the comparison.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Covers the plain path with a file of two data elements, a directory (0x41ED is the POSIX mode of
// a directory with 0755) and an empty file whose name uses a backslash, which has to end up inside
// that directory.
TEST(Upload, FilesAndFoldersAreStoredAndEachCompletionIsConfirmed) {
  Upload upload;
  ASSERT_TRUE(upload.ready);
  const std::string big = pattern(100000);
  const auto responses = upload.exchangeManifest(
      {fileHeader(0, "a.txt", big.size()), fileHeader(1, "sub", 0, 0x41ED), fileHeader(2, "sub\\empty.bin", 0)});
  ASSERT_EQ(responses.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(responses[i].sequence, i);
    EXPECT_EQ(responses[i].disposition, wire::sendFile);
    EXPECT_EQ(responses[i].checkpointOffset, 0);
    EXPECT_FALSE(responses[i].endBlock);
  }
  const TestClient::Element first = upload.sendFile(0, big);
  EXPECT_EQ(first.type, wire::fileComplete);
  EXPECT_EQ(first.stream, 1);
  // The answer holds the bytes received and then the sequence number.
  EXPECT_EQ(first.payload, wire::text("100000 0"));
  EXPECT_EQ(upload.control->readLine(), "stats_update: tgtflbytes=100000");
  // Neither of these files has content, so their progress lines repeat the total of 100000. They
  // stay unread on the control channel until the loop below.
  EXPECT_EQ(upload.sendFile(1, "").payload, wire::text("0 1"));
  EXPECT_EQ(upload.sendFile(2, "").payload, wire::text("0 2"));
  EXPECT_TRUE(upload.stored("a.txt") == big);
  // The transcript keeps a data element's length, not its bytes.
  const auto entries = upload.server->transcript().entries();
  const auto content = std::find_if(entries.begin(), entries.end(), [](const TranscriptEntry& e) {
    return e.kind == EntryKind::element && e.elementType == wire::data;
  });
  ASSERT_NE(content, entries.end());
  // The first of the two elements is a full one; the remaining 36000 bytes are in the second.
  EXPECT_EQ(content->length, 64000u);
  EXPECT_TRUE(content->payload.empty());
  EXPECT_TRUE(std::filesystem::is_directory(upload.root.file("incoming/sub")));
  EXPECT_TRUE(std::filesystem::is_regular_file(upload.root.file("incoming/sub/empty.bin")));
  struct stat status {};
  ASSERT_EQ(::stat(upload.root.file("incoming/a.txt").c_str(), &status), 0);
  // The time comes from the file header. Finding it on disk shows that it was set after the last
  // write.
  EXPECT_EQ(status.st_mtime, 1700000000);

  upload.control->sendLine("command: postpackage normal");
  // The reports of the two empty files come from the receiving thread and may pass the completion,
  // which the control thread sends: the three lines in any order.
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(upload.control->readLine());
  std::sort(lines.begin(), lines.end());
  // The expected lines are listed in sorted order, to match the sort above.
  EXPECT_EQ(lines, (std::vector<std::string>{"command: complete 0", "stats_update: tgtflbytes=100000",
                                             "stats_update: tgtflbytes=100000"}));
  EXPECT_TRUE(upload.server->faults().empty()) << upload.server->faults().front();
}

// The names try a parent folder, an absolute path, a drive letter and a path that climbs out after
// its first folder. Mode 0xA1FF is a symbolic link, refused for its type because no plan names it.
TEST(Upload, NamesOutsideTheTargetAndOtherFileTypesAreSkippedWithError) {
  Upload upload;
  ASSERT_TRUE(upload.ready);
  const auto responses = upload.exchangeManifest({fileHeader(0, "../escape.txt", 1), fileHeader(1, "/etc/abs", 1),
                                                  fileHeader(2, "C:\\abs.txt", 1), fileHeader(3, "a\\..\\..\\b", 1),
                                                  fileHeader(4, "link", 0, 0xA1FF), fileHeader(5, "fine.txt", 1)});
  ASSERT_EQ(responses.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(responses[i].disposition, wire::skipFileWithError) << i;
  EXPECT_EQ(responses[5].disposition, wire::sendFile);
  // A file that was not to be sent is refused as a fault; nothing is written.
  upload.data->sendElement(wire::activateStream, 1, wire::text("0 fast"));
  // The refused activation gets no answer, so the next element read here belongs to file 5. A
  // reply to the fault would be taken for it and fail the comparison.
  EXPECT_EQ(upload.sendFile(5, "x").payload, wire::text("1 5"));
  EXPECT_FALSE(std::filesystem::exists(upload.root.file("escape.txt")));
  // The list has a single entry because skipping a name is recorded as an event and not as a
  // fault.
  EXPECT_EQ(upload.server->faults(), std::vector<std::string>{"activate_stream for a file not to be sent: 0 fast"});
}

TEST(Upload, TerminatorCountOtherThanTheBytesReceivedGetsAnAbortAndTheRetrySucceeds) {
  Upload upload;
  ASSERT_TRUE(upload.ready);
  ASSERT_EQ(upload.exchangeManifest({fileHeader(0, "a.txt", 10)}).size(), 1u);
  const TestClient::Element refused = upload.sendFile(0, "0123456789", std::nullopt, 11);
  EXPECT_EQ(refused.type, wire::abortFile);
  EXPECT_EQ(wire::textOf(refused.payload), "0 Byte count mismatch: received 10, terminator 11");
  // The acknowledgement gets no reply either, so the next element read is the answer to the retry.
  upload.data->sendElement(wire::abortAcknowledgement, 1, wire::text("0"));
  // The retry starts counting at 0 again, so the answer says 10 and not 20, and its first data
  // element replaces what the first attempt wrote.
  EXPECT_EQ(upload.sendFile(0, "0123456789").payload, wire::text("10 0"));
  EXPECT_EQ(upload.stored("a.txt"), "0123456789");
}

TEST(Upload, AbortFromTheEngineIsAcknowledged) {
  Upload upload;
  ASSERT_TRUE(upload.ready);
  ASSERT_EQ(upload.exchangeManifest({fileHeader(0, "a.txt", 10)}).size(), 1u);
  upload.data->sendElement(wire::activateStream, 1, wire::text("0 fast"));
  // The abort arrives before any content, while the stream is active. The acknowledgement repeats
  // the sequence and leaves out the reason.
  upload.data->sendElement(wire::abortFile, 1, wire::text("0 Unable to open source file a.txt"));
  const TestClient::Element ack = upload.data->readElement();
  EXPECT_EQ(ack.type, wire::abortAcknowledgement);
  EXPECT_EQ(ack.payload, wire::text("0"));
}

TEST(Upload, PlannedResponsesCarryTheirDispositionOffsetAndEndBlock) {
  TransferServerOptions options;
  options.uploadPlans["skip.txt"] = {wire::skipFile, 0, std::nullopt, false};
  options.uploadPlans["done.txt"] = {wire::doneFile, 0, std::nullopt, false};
  options.uploadPlans["attributes.txt"] = {wire::sendAttributes, 0, std::nullopt, false};
  options.uploadPlans["offset.txt"] = {wire::sendFile, 1000, std::nullopt, false};
  wire::EndBlock block;
  block.start = 2;
  block.length = 3;
  // The last value asks for the digest to be taken from the stored file, since the block itself
  // carries none.
  options.uploadPlans["tested.txt"] = {wire::sendFile, 5, block, true};
  Upload upload(options);
  ASSERT_TRUE(upload.ready);
  // The file has to exist before the manifest is exchanged, because the digest is computed while
  // its header is being answered.
  upload.storeBefore("tested.txt", "0123456");
  const auto responses = upload.exchangeManifest({fileHeader(0, "skip.txt", 1), fileHeader(1, "done.txt", 1),
                                                  fileHeader(2, "attributes.txt", 1), fileHeader(3, "offset.txt", 5000),
                                                  fileHeader(4, "tested.txt", 10)});
  ASSERT_EQ(responses.size(), 5u);
  EXPECT_EQ(responses[0].disposition, wire::skipFile);
  EXPECT_EQ(responses[1].disposition, wire::doneFile);
  EXPECT_EQ(responses[2].disposition, wire::sendAttributes);
  EXPECT_EQ(responses[3].checkpointOffset, 1000);
  EXPECT_FALSE(responses[3].endBlock);
  ASSERT_TRUE(responses[4].endBlock);
  EXPECT_EQ(responses[4].checkpointOffset, 5);
  EXPECT_EQ(responses[4].endBlock->start, 2u);
  EXPECT_EQ(responses[4].endBlock->length, 3u);
  EXPECT_EQ(responses[4].endBlock->digestId, 1u);
  unsigned char expected[SHA_DIGEST_LENGTH];
  // Start 2 and length 3 select "234" from the stored "0123456". Only the 20 bytes of SHA-1 are
  // compared, not the whole digest field.
  SHA1(reinterpret_cast<const unsigned char*>("234"), 3, expected);
  EXPECT_TRUE(std::equal(expected, expected + SHA_DIGEST_LENGTH, responses[4].endBlock->digest.begin()));
}

TEST(Upload, PartOfAnEarlierAttemptIsResumedBehindAnEndBlockTest) {
  TransferServerOptions options;
  options.resumeUploads = true;
  Upload upload(options);
  ASSERT_TRUE(upload.ready);
  const std::string content = pattern(5000);
  // The stored part has 3000 matching bytes and a tail of 10, so it is 3010 bytes long. That is
  // less than the announced 5000, which makes it a part to resume, and it is small enough for the
  // block to start at 0.
  upload.storeBefore("big.bin", content.substr(0, 3000) + "stale tail");
  const auto responses = upload.exchangeManifest({fileHeader(0, "big.bin", content.size())});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].checkpointOffset, 3010);
  ASSERT_TRUE(responses[0].endBlock);
  EXPECT_EQ(responses[0].endBlock->start, 0u);
  EXPECT_EQ(responses[0].endBlock->length, 3010u);
  // The engine's end-block test fails (the tail differs): it resumes from 0 with "set location" 0.
  EXPECT_EQ(upload.sendFile(0, content, 0).payload, wire::text("5000 0"));
  EXPECT_TRUE(upload.stored("big.bin") == content);
}

TEST(Upload, ResumeAtTheOffsetKeepsThePartAndDropsWhatLiesBehind) {
  TransferServerOptions options;
  options.uploadPlans["big.bin"] = {wire::sendFile, 3000, std::nullopt, false};
  Upload upload(options);
  ASSERT_TRUE(upload.ready);
  const std::string content = pattern(5000);
  upload.storeBefore("big.bin", content.substr(0, 3000) + "stale tail");
  ASSERT_EQ(upload.exchangeManifest({fileHeader(0, "big.bin", content.size())}).size(), 1u);
  // The terminator counts the 2000 bytes of this attempt. The stored file is cut from 3010 to 3000
  // bytes before they are written behind the part that was kept.
  EXPECT_EQ(upload.sendFile(0, content.substr(3000), 3000).payload, wire::text("2000 0"));
  EXPECT_TRUE(upload.stored("big.bin") == content);
}

TEST(Upload, AttemptDroppedMidFileIsResumedByTheNextAttempt) {
  TransferServerOptions options;
  options.resumeUploads = true;
  // Only the first data channel; the drop falls inside the third data element, so two are stored.
  options.faults.push_back({Channel::data, 0, UINT64_MAX, 150000});
  Upload upload(options);
  ASSERT_TRUE(upload.ready);
  const std::string content = pattern(300000);
  ASSERT_EQ(upload.exchangeManifest({fileHeader(0, "big.bin", content.size())}).size(), 1u);
  EXPECT_EQ(upload.sendFile(0, content).type, -1);  // the server dropped the channel
  // The receiver's thread may still be writing when the client sees the channel close, so the file
  // is measured only after the drop is in the transcript.
  ASSERT_TRUE(upload.server->transcript().waitForEvent("dropped"));
  const std::size_t part = upload.stored("big.bin").size();
  ASSERT_EQ(part, 2 * wire::maxFileBytesPerElement);

  upload.reconnect();
  ASSERT_TRUE(upload.ready);
  // The whole manifest is sent again on the new channel. The 128000 bytes on disk now turn the
  // same header into a resume.
  const auto responses = upload.exchangeManifest({fileHeader(0, "big.bin", content.size())});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].checkpointOffset, static_cast<std::int64_t>(part));
  ASSERT_TRUE(responses[0].endBlock);
  unsigned char expected[SHA_DIGEST_LENGTH];
  // The digest is computed from the original content and not from the file, so a match also shows
  // that the stored part is right.
  SHA1(reinterpret_cast<const unsigned char*>(content.data()), part, expected);
  EXPECT_TRUE(std::equal(expected, expected + SHA_DIGEST_LENGTH, responses[0].endBlock->digest.begin()));
  // The 172000 bytes that are left go out at offset 128000, and the answer counts only them.
  EXPECT_EQ(upload.sendFile(0, content.substr(part), part).payload, wire::text(std::to_string(content.size() - part) + " 0"));
  EXPECT_TRUE(upload.stored("big.bin") == content);
}

}  // namespace
