/*
 * Tests the way from a server list to a dialled URL: JSON is parsed into servers, each server is
 * wrapped in an address that forms URLs per protocol, and a connector walks the addresses and
 * calls the engine. The serial connector tries one protocol over the addresses before it turns to
 * the next protocol, and keeps its position between connect and next. The parallel connector
 * passes one ready-made URL list on whole. A recording engine keeps the dialled lists and the
 * certificate in force at each dial.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/ServerConnector.h"
#include "sdk/ServerList.h"
#include "sdk/TransferVariableTable.h"
#include "tests/sdk/support/TransferProbe.h"

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";

// Records what the connector gives it; connects only the URL lists a test names.
class RecordingEngine : public Plx::ITransferEngine {
 public:
  // The default of 2 differs from the 1 that a connector returns when it dialled nothing, so the
  // tests can tell a refused connection from an empty walk.
  std::map<std::string, int> results;  // URL list -> result; absent: 2
  std::vector<std::string> dialled;
  std::vector<std::string> certificates;  // the certificate in force at each dial
  int setCalls = 0;

  int connect(const std::string& urlList) override {
    dialled.push_back(urlList);
    certificates.push_back(certificate_);
    const auto it = results.find(urlList);
    return it == results.end() ? 2 : it->second;
  }
  void setCaCertificate(const std::string& pem) override {
    // Counted apart from the dials, because the connector also sets the certificate for an address
    // that has no URL for the current protocol.
    ++setCalls;
    certificate_ = pem;
  }

 private:
  std::string certificate_;
};

Plx::Server server(const std::string& host, std::vector<Plx::ServerProtocol> protocols,
                   std::vector<std::string> relays = {}, const std::string& ca = "") {
  Plx::Server s;
  s.setHost(host);
  for (const auto& p : protocols) s.addProtocol(p);
  for (const auto& r : relays) s.addRelay(r);
  s.setCaCertificate(ca);
  return s;
}

// The order of the servers is kept, and it decides the order in which the serial connector dials.
Plx::ConnectionAddresses serialAddresses(const std::vector<Plx::Server>& servers) {
  Plx::ConnectionAddresses addresses;
  for (const auto& s : servers) addresses.push_back(std::make_shared<Plx::SerialServerConnectionAddressImpl>(s));
  return addresses;
}

TEST(ServerList, Parse) {
  const auto one = Plx::parseServers(
      "// a comment\n[{}, {\"target\":\" X \",\"caCert\":\"C\",\"relays\":[\"r1\",\"r2\"],"
      "\"protocols\":{\"UDP\":443,\"http\":8080}}]");
  // The empty object is dropped, so one server remains. Its target " X " is trimmed and
  // lower-cased to "x", while the certificate "C" keeps its case.
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ("x", one[0].getHost());
  EXPECT_EQ("C", one[0].getCaCertificate());
  EXPECT_EQ((std::vector<std::string>{"r1", "r2"}), one[0].getRelays());
  ASSERT_EQ(2u, one[0].getProtocols().size());
  EXPECT_EQ(0, one[0].getProtocols()[0].kind);  // member order: "UDP" before "http", by byte value
  EXPECT_EQ(443, one[0].getProtocols()[0].port);
  EXPECT_EQ(2, one[0].getProtocols()[1].kind);

  // A lone object counts as a list of one. Null, text that is not JSON and an empty target give an
  // empty list without an error.
  EXPECT_EQ(1u, Plx::parseServers("{\"target\":\"single\"}").size());
  EXPECT_TRUE(Plx::parseServers("null").empty());
  EXPECT_TRUE(Plx::parseServers("not json").empty());
  EXPECT_TRUE(Plx::parseServers("[{\"target\":\"\"}]").empty());

  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"[{\"target\":\"a\",\"protocols\":{\"sctp\":1}}]", "invalid map<K, T> key"},
      {"[{\"target\":\"   \"}]", "Missing Host Name"},
      {"[{\"target\":\"a\",\"relays\":[\" \"]}]", "Missing Relay"},
  };
  for (const auto& b : bad) {
    try {
      Plx::parseServers(b.json);
      ADD_FAILURE() << b.json;
    } catch (const std::exception& e) {
      EXPECT_STREQ(b.error, e.what());
    }
  }
}

TEST(ServerList, SerializeCompactSortedWithALineFeed) {
  const std::vector<Plx::Server> servers = {
      server("a", {{0, 443}, {2, 80}, {2, 8080}}, {"r"}, "X\\nY"),
      server("b", {}),
  };
  const std::string json = Plx::serializeServers(servers);
  // Protocols become an object keyed by name, so the two http entries collapse and the later port,
  // 8080, wins over 80. The backslash and n in the certificate come out as a single JSON escape,
  // not doubled.
  EXPECT_EQ(
      "[{\"caCert\":\"X\\nY\",\"protocols\":{\"http\":8080,\"udp\":443},\"relays\":[\"r\"],\"target\":\"a\"},"
      "{\"caCert\":\"\",\"protocols\":{},\"relays\":[],\"target\":\"b\"}]\n",
      json);
  EXPECT_EQ(2u, Plx::parseServers(json).size());
  // Kind 5 has no protocol name, so it cannot be written as a key.
  EXPECT_THROW(Plx::serializeServers({server("c", {{5, 1}})}), std::out_of_range);
}

TEST(ServerList, FileCryptConfig) {
  Plx::FileCryptConfig config;
  config.parse("{\"key\":\"k\",\"iv\":\"v\"}");
  EXPECT_EQ("k", config.key());
  EXPECT_EQ("v", config.iv());
  // Both members must be strings: the number 1 for "iv" is refused just like a missing member, an
  // array or text that is not JSON.
  for (const char* bad : {"{\"key\":\"k\",\"iv\":1}", "[]", "{}", "nope"}) {
    EXPECT_THROW(config.parse(bad), std::runtime_error) << bad;
  }
}

TEST(ServerConnectionAddress, UrlForms) {
  // Port 0 leaves the port out of the URL. 70000 does not fit in 16 bits and becomes 70000 - 65536
  // = 4464. Entries of the same kind are joined with a bar in the order they were added.
  const Plx::SerialServerConnectionAddressImpl plain(server("a", {{0, 443}, {1, 0}, {2, 8080}, {2, 70000}}));
  EXPECT_EQ("cvwan://a:443", plain.getUrl(0));
  EXPECT_EQ("cvtcp://a", plain.getUrl(1));
  EXPECT_EQ("http://a:8080|http://a:4464", plain.getUrl(2));  // the port's low 16 bits
  EXPECT_EQ("", plain.getUrl());
  const Plx::SerialServerConnectionAddressImpl relayed(server("s", {{1, 0}}, {"r1", "r2"}, "A\\nB"));
  // Each relay gives its own URL for the same host.
  EXPECT_EQ("cvtcp://s@r1|cvtcp://s@r2", relayed.getUrl(1));
  EXPECT_EQ("", relayed.getUrl(0));
  // The two characters backslash and n in the stored certificate reach the engine as a real line
  // feed.
  EXPECT_EQ("A\nB", relayed.getCaCertificate());
}

TEST(ServerConnector, SerialWalksProtocolsThenAddresses) {
  RecordingEngine engine;
  Plx::SerialServerConnectorImpl connector;
  connector.setAddresses(serialAddresses({server("a", {{0, 443}, {2, 8080}}, {}, "CA-A")}));
  engine.results["http://a:8080"] = 0;
  // UDP is dialled and fails with 2, TCP has nothing to dial, and HTTP connects, so the walk ends
  // with 0 on the third protocol.
  EXPECT_EQ(0, connector.connect(engine));
  EXPECT_EQ((std::vector<std::string>{"cvwan://a:443", "http://a:8080"}), engine.dialled);
  EXPECT_EQ(3, engine.setCalls);  // TCP has no URL, but the certificate is still given
  // HTTP is the last protocol and this is the only address, so nothing is left to move to. The
  // failed next still moves the position, which is why the connect below finds nothing.
  EXPECT_FALSE(connector.next());
  EXPECT_EQ(1, connector.connect(engine));  // both positions past their ends: nothing dialled
  EXPECT_EQ(2u, engine.dialled.size());
}

TEST(ServerConnector, SerialNextAfterAFailedTransfer) {
  RecordingEngine engine;
  Plx::SerialServerConnectorImpl connector;
  connector.setAddresses(serialAddresses({server("a", {{0, 0}, {1, 0}}), server("b", {{0, 0}}),
                                          server("c", {{1, 0}})}));
  engine.results["cvwan://b"] = 0;
  EXPECT_EQ(0, connector.connect(engine));
  EXPECT_EQ((std::vector<std::string>{"cvwan://a", "cvwan://b"}), engine.dialled);
  // b's UDP connected but its transfer failed: no UDP address after b, so TCP from the first address.
  EXPECT_TRUE(connector.next());
  engine.results["cvtcp://c"] = 0;
  EXPECT_EQ(0, connector.connect(engine));
  // The second connect goes on where next left the walk: TCP to a fails, b has no TCP entry, and c
  // connects. The UDP addresses are not dialled again.
  EXPECT_EQ((std::vector<std::string>{"cvwan://a", "cvwan://b", "cvtcp://a", "cvtcp://c"}), engine.dialled);
  EXPECT_FALSE(connector.next());  // no HTTP entries
}

TEST(ServerConnector, SerialReturnsTheLastFailureAndClearsCertificates) {
  RecordingEngine engine;
  engine.results["cvwan://a"] = 3;
  Plx::SerialServerConnectorImpl connector;
  connector.setAddresses(serialAddresses({server("a", {{0, 0}}, {}, "CA-A"), server("b", {{0, 0}})}));
  // The result is b's 2, not a's earlier 3. The empty certificate must be set for b as well, or
  // a's would stay in force for its dial.
  EXPECT_EQ(2, connector.connect(engine));
  EXPECT_EQ((std::vector<std::string>{"CA-A", ""}), engine.certificates);
  Plx::SerialServerConnectorImpl none;
  none.setAddresses(serialAddresses({server("x", {})}));
  // A server without protocols has no URL for any kind, so nothing is dialled and the result is 1.
  EXPECT_EQ(1, none.connect(engine));
}

TEST(ServerConnector, EndPointCounts) {
  RecordingEngine engine;
  const struct {
    std::shared_ptr<Plx::ServerConnector> connector;
    std::size_t count;
    const char* message;
  } cases[] = {
      {std::make_shared<Plx::SerialServerConnectorImpl>(), 0, "Expecting at least 1 connection end-point, received: 0"},
      {std::make_shared<Plx::ParallelServerConnectorImpl>(), 0, "Expecting 1 connection end-point, received: 0"},
      {std::make_shared<Plx::ParallelServerConnectorImpl>(), 2, "Expecting 1 connection end-point, received: 2"},
  };
  for (const auto& c : cases) {
    Plx::ConnectionAddresses addresses;
    for (std::size_t i = 0; i < c.count; ++i) {
      addresses.push_back(std::make_shared<Plx::ParallelServerConnectionAddressImpl>("u", ""));
    }
    // The count is checked in connect and not here, so setAddresses stands outside the try block.
    // The serial connector needs at least one address, the parallel one exactly one.
    c.connector->setAddresses(addresses);
    try {
      c.connector->connect(engine);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
  // The check must come before the first dial, even when two addresses are there to be used.
  EXPECT_TRUE(engine.dialled.empty());
}

class ServerConnectorFromTable : public sdk_test::EngineThreadTest {};

TEST_F(ServerConnectorFromTable, ParallelModeDialsTheWholeListWithItsCertificate) {
  Plx::TransferVariableTable table;
  table.set(P + "url_list", "cvwan://a|cvtcp://b");
  table.set(P + "ca_certificate", "CA");
  const auto addresses = Plx::createConnectionAddresses(table);
  const auto connector = Plx::createServerConnector(table);
  // In parallel mode the table yields a single address that holds the whole list; the
  // bar-separated URLs are not split into addresses.
  ASSERT_EQ(1u, addresses.size());
  connector->setAddresses(addresses);
  auto logger = std::make_shared<Plx::TeclLogger>("t");
  std::vector<std::string> lines;
  logger->setLogHandler([&](const std::string&, const std::string& line) { lines.push_back(line); });
  logger->setVerbose(1);
  connector->setLogger(logger);
  RecordingEngine engine;
  // The engine has no result for this list, so it answers 2, which the connector returns unchanged
  // and logs as FAILED.
  EXPECT_EQ(2, connector->connect(engine));
  EXPECT_EQ((std::vector<std::string>{"cvwan://a|cvtcp://b"}), engine.dialled);
  EXPECT_EQ((std::vector<std::string>{"CA"}), engine.certificates);
  EXPECT_EQ((std::vector<std::string>{"Connecting to URL: cvwan://a|cvtcp://b",
                                      "Connection to URL: cvwan://a|cvtcp://b FAILED"}),
            lines);
  // The one address covers the whole list, so there is no further position to try.
  EXPECT_FALSE(connector->next());
}

TEST_F(ServerConnectorFromTable, SerialModeFromTheServersProperty) {
  Plx::TransferVariableTable table;
  // Setting the servers property is what selects serial mode: the address factory makes one
  // address per server, and the connector factory must choose the matching type.
  table.setServers(Plx::serializeServers({server("a", {{1, 0}}), server("b", {{1, 0}})}));
  const auto addresses = Plx::createConnectionAddresses(table);
  ASSERT_EQ(2u, addresses.size());
  EXPECT_EQ("cvtcp://b", addresses[1]->getUrl(1));
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<Plx::SerialServerConnectorImpl>(Plx::createServerConnector(table)));
  table.setServers("[{\"target\":\"a\",\"protocols\":{\"sctp\":1}}]");
  // The bad protocol name is noticed when the addresses are created, before a connector or an
  // engine is involved.
  EXPECT_THROW(Plx::createConnectionAddresses(table), std::out_of_range);
}

}  // namespace
