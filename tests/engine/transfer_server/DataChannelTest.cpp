// The data channel: its binding to a control session by the announced port, its TLS restart, and the
// framing of the elements that follow "#data_channel_started".

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/transfer_server/TestClient.h"
#include "tests/engine/transfer_server/TransferServer.h"

namespace {

const std::vector<std::string> uploadPackage = {"file_transfer_type push", "tgt_directory \"/incoming\""};

// Picks the binary elements of one direction and leaves out text lines, events and faults. The
// transcript's order is kept, so index 0 is the element recorded first.
std::vector<TranscriptEntry> dataElements(const TransferServer& server, Direction direction) {
  std::vector<TranscriptEntry> result;
  for (const TranscriptEntry& entry : server.transcript().entries())
    if (entry.kind == EntryKind::element && entry.channel == Channel::data && entry.direction == direction)
      result.push_back(entry);
  return result;
}

class DataChannelModes : public ::testing::TestWithParam<const char*> {};

TEST_P(DataChannelModes, PortconnectBindsTheConnectionAndElementsFollowTheStartedLine) {
  TransferServer server;
  TestClient control(server.port());
  ASSERT_TRUE(control.connectAndLogOn(server, GetParam()));
  const int port = control.startAgent(server, "target", uploadPackage);
  ASSERT_GT(port, 0);
  TestClient data(server.port());
  ASSERT_TRUE(data.connectAndLogOn(server, GetParam()));
  ASSERT_TRUE(data.startDataChannel(server, port));
  // Header and payload in separate writes, as a transport may cut them.
  const std::string terminator = wire::element(wire::dataTerminator, 1, wire::text("1234"));
  // The header is four bytes: type 3, stream 1 and the length 5, high byte first. The payload is
  // "1234" with its closing NUL, nine bytes in all. The length is given because the literal
  // contains NULs, and the literal is split because the digits would otherwise be read as part of
  // the escape \x05.
  EXPECT_EQ(terminator, std::string("\x03\x01\x00\x05" "1234\0", 9));
  // The cut falls between the two length bytes, so the header itself may also reach the server in
  // pieces.
  data.sendRaw(terminator.substr(0, 3));
  data.sendRaw(terminator.substr(3));
  data.sendElement(wire::keepAlive, 0);

  // Sending does not wait for the server's thread; the elements can be compared only once both are
  // recorded.
  ASSERT_TRUE(server.transcript().waitFor([](const std::vector<TranscriptEntry>& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const TranscriptEntry& e) { return e.kind == EntryKind::element; }) == 2;
  }));
  const auto received = dataElements(server, Direction::received);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].elementType, wire::dataTerminator);
  EXPECT_EQ(received[0].stream, 1);
  EXPECT_EQ(received[0].payload, std::string("1234\0", 5));
  EXPECT_EQ(received[1].elementType, wire::keepAlive);
  EXPECT_EQ(received[1].payload, "");
  const auto dataLines = server.transcript().lines(Channel::data);
  // Elements are not counted as lines, so the port line stays the last one although two elements
  // followed it.
  EXPECT_EQ(dataLines.back(), "agent_portconnect " + std::to_string(port));
}

INSTANTIATE_TEST_SUITE_P(Modes, DataChannelModes, ::testing::Values("high", "none", "off"),
                         [](const auto& info) { return std::string(info.param); });

// No control session exists on this server, so even the first port number it would hand out
// belongs to nobody.
TEST(DataChannel, PortThatNoAgentAnnouncedIsRefused) {
  TransferServer server;
  TestClient data(server.port());
  ASSERT_TRUE(data.connectAndLogOn(server));
  data.sendLine("agent_portconnect 40001");
  EXPECT_EQ(data.readLine(), "zdx_pc: no agent listens on data port 40001");
  EXPECT_EQ(server.faults(), std::vector<std::string>{"agent_portconnect to a port no agent announced: 40001"});
}

TEST(DataChannel, UnknownTypesAndStreamsAboveOneAreFaults) {
  TransferServer server;
  TestClient control(server.port());
  ASSERT_TRUE(control.connectAndLogOn(server));
  const int port = control.startAgent(server, "target", uploadPackage);
  TestClient data(server.port());
  ASSERT_TRUE(data.connectAndLogOn(server));
  ASSERT_TRUE(data.startDataChannel(server, port));
  // Type 99 is at fault on a valid stream; the next element has a known type, 31, on a stream that
  // is too high. Both are reported, so the first does not end the channel.
  data.sendElement(99, 0);
  data.sendElement(wire::keepAlive, 2);
  ASSERT_TRUE(server.transcript().waitFor([](const auto& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const TranscriptEntry& e) { return e.kind == EntryKind::fault; }) == 2;
  }));
  EXPECT_EQ(server.faults(), (std::vector<std::string>{"element of unknown type 99", "element of type 31 on stream 2"}));
}

TEST(ScriptedDataChannel, ElementInjectedAfterAReceivedElementAndDropAfterBytes) {
  TransferServerOptions options;
  // On the data channel the trigger is the element type, and the line text stays empty.
  options.injections.push_back(
      {Channel::data, "", wire::keepAlive, wire::element(wire::purge, 1, wire::text("go away")), Injection::When::after});
  // A keep-alive without payload is just its four-byte header, so the first one stays below the
  // limit of 8 and the second reaches it. The injected purge has 12 bytes, but it is sent by the
  // server and does not count.
  options.faults.push_back({Channel::data, 0, UINT64_MAX, 8});
  TransferServer server(options);
  TestClient control(server.port());
  ASSERT_TRUE(control.connectAndLogOn(server));
  const int port = control.startAgent(server, "target", uploadPackage);
  TestClient data(server.port());
  ASSERT_TRUE(data.connectAndLogOn(server));
  ASSERT_TRUE(data.startDataChannel(server, port));
  data.sendElement(wire::keepAlive, 0);
  const TestClient::Element purge = data.readElement();
  EXPECT_EQ(purge.type, wire::purge);
  EXPECT_EQ(purge.payload, wire::text("go away"));
  data.sendElement(wire::keepAlive, 0);  // bytes 5 to 8 of the limit: the server drops the channel
  EXPECT_TRUE(data.waitForClose());
  EXPECT_TRUE(server.transcript().waitForEvent("dropped"));
}

}  // namespace
