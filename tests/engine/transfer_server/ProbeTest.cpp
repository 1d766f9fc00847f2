// The load-balancer probe: a direct "serverconnect" or a relayed connect line, the TLS handshake and
// the hostinfo exchange.

#include <gtest/gtest.h>

#include "tests/engine/transfer_server/TestClient.h"
#include "tests/engine/transfer_server/TransferServer.h"

namespace {

// One way in which a probe can reach the server. `name` becomes the suffix of the generated test's
// name, and `firstLine` is both what the client sends and what the transcript must show.
struct ProbeCase {
  const char* name;
  const char* firstLine;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// Both first lines must lead to the same dialogue, so one body serves both cases.
TEST_P(Probe, HostinfoIsAnsweredWithTheHostName) {
  TransferServerOptions options;
  options.hostName = "files7.localhost";
  TransferServer server(options);
  TestClient client(server.port());
  client.sendLine(GetParam().firstLine);
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  ASSERT_EQ(client.startTls(server.caCertificatePem(), "ECDHE-RSA-AES256-GCM-SHA384"), "");
  client.sendLine("{ \"command\" : \"hostinfo\" }");
  EXPECT_EQ(client.readLine(), "{ \"hostinfo\" : { \"hostname\" : \"files7.localhost\" } }");
  // The server records this line before it classifies the connection, so finding it under the
  // probe channel also shows that classifying covers entries made earlier.
  EXPECT_EQ(server.transcript().lines(Channel::probe).front(), GetParam().firstLine);
  EXPECT_TRUE(server.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, Probe,
                         ::testing::Values(ProbeCase{"direct", "serverconnect"},
                                           ProbeCase{"relayed", "connect files7.localhost itc high"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scripted answer is valid for one request only. The second request also starts with "{", so
// it gets the regular error only if the first connection has used up the injection.
TEST(ProbeScript, UnknownRequestGetsAnErrorAndAScriptedAnswerReplacesTheHostinfo) {
  TransferServerOptions options;
  // -1 marks an injection on a line, not on an element. The bytes go out exactly as given, so they
  // carry their own line feed.
  options.injections.push_back({Channel::probe, "{", -1, "{ \"hostinfo\" : 5 }\n", Injection::When::instead});
  TransferServer server(options);
  {
    TestClient client(server.port());
    client.sendLine("serverconnect");
    ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
    ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
    client.sendLine("{ \"command\" : \"hostinfo\" }");
    EXPECT_EQ(client.readLine(), "{ \"hostinfo\" : 5 }");
  }
  TestClient client(server.port());
  client.sendLine("serverconnect");
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
  client.sendLine("{ \"command\" : \"status\" }");
  EXPECT_EQ(client.readLine(), "{ \"error\" : \"unknown command\" }");
  // Comparing the whole list also proves that the first connection left no fault.
  EXPECT_EQ(server.faults(), std::vector<std::string>{"unexpected probe request: { \"command\" : \"status\" }"});
}

}  // namespace
