/*
 * Checks the public behaviour of transfer objects: string properties under one key prefix, the
 * typed getters and setters laid over them, the server and file lists, ids and callbacks. Most
 * tests write through one route and read through the other, for instance a typed setter followed
 * by getProperty, so the stored text and the converted value are both pinned. Tables with
 * member-function pointers run the same steps over several properties. Objects are built inside
 * the tests, and where a row depends on defaults a fresh one is made for that row.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/Transfer.h"
#include "sdk/ValidationException.h"

namespace {

// Prefix put before each property suffix in this file; keys passed without it are the empty ones.
const std::string P = "com.tessarin.interactivetransfer.engine.";

TEST(TransferFacade, PropertyReads) {
  Plx::Download transfer;
  transfer.setProperty(P + "jsId", "page-7");
  transfer.setProperty("", "ignored");  // an empty key changes nothing and does not throw
  // Apart from the jsId set above, these are the values a new download reports. An unknown key and
  // an empty key both read as empty text instead of throwing.
  const struct {
    std::string key;
    const char* value;
  } cases[] = {
      {"", ""},
      {P + "no_such_key", ""},
      {P + "user", "-"},
      {P + "password", "-"},
      {P + "encrypt", "STRONG"},
      {P + "streams", "2"},
      {P + "logging", "fine"},
      {P + "udp.aggressiveness", "2"},
      {P + "follow_symlinks", "true"},
      {P + "allow_udp", "yes"},
      {P + "allow_http", "yes"},
      {P + "certificatevalidate", "yes"},
      {P + "probelb", "no"},
      {P + "jsId", "page-7"},
      {P + "destination_dir", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, transfer.getProperty(c.key)) << c.key;
  // The default folder depends on the direction: an upload starts with this placeholder, while the
  // download row above expects empty text.
  EXPECT_EQ("%zdx_default_directory%", Plx::Upload().getProperty(P + "destination_dir"));
  EXPECT_EQ(transfer.getTransferId(), transfer.getProperty(P + "transfer_id"));
}

// The generic getProperty hides a missing key behind empty text, but the named getters report it.
// The implementation class is stricter than the facade about an empty key.
TEST(TransferFacade, NamedGettersThrowForAbsentKeysAndTheImplementationForEmptyOnes) {
  Plx::Download transfer;
  try {
    transfer.getServiceData();
    // Reached only if nothing was thrown; without it a getter that stopped throwing would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const Plx::ValidationException& e) {
    // The std::string on the left makes this a comparison of contents, not of pointers.
    EXPECT_EQ("Object '" + P + "service_data' not in property list.", e.what());
  }
  EXPECT_THROW(transfer.getStorageConfig(), Plx::ValidationException);
  EXPECT_THROW(transfer.getFileCryptConfig(), Plx::ValidationException);
  // An empty file encryption configuration counts as missing and still throws, whereas empty
  // service data, set further down, is returned as it is.
  transfer.setFileCryptConfig("");
  EXPECT_THROW(transfer.getFileCryptConfig(), Plx::ValidationException);
  transfer.setFileCryptConfig("{}");
  EXPECT_EQ("{}", transfer.getFileCryptConfig());
  transfer.setServiceData("");
  EXPECT_EQ("", transfer.getServiceData());

  Plx::DownloadImpl impl;
  // Reading and writing with an empty key fail with different exception types, so a caller that
  // catches only one of them misses the other.
  EXPECT_THROW(impl.getProperty(""), Plx::ValidationException);
  EXPECT_THROW(impl.setProperty("", "x"), std::invalid_argument);
}

TEST(TransferFacade, BooleanTable) {
  // Two matching rules are pinned here. generate_manifest and server_side_encryption need the
  // exact text "true" or "yes", while probelb and udp.use_portrange also accept "YES" or "Yes". A
  // trailing blank makes the value false under either rule, and so does an unset property.
  const struct {
    const char* suffix;
    const char* value;  // null: unset
    bool (Plx::Transfer::*read)();
    bool expected;
  } cases[] = {
      {"generate_manifest", nullptr, &Plx::Transfer::isGenerateManifest, false},
      {"generate_manifest", "True", &Plx::Transfer::isGenerateManifest, false},
      {"generate_manifest", "1", &Plx::Transfer::isGenerateManifest, false},
      {"generate_manifest", "true ", &Plx::Transfer::isGenerateManifest, false},
      {"generate_manifest", "true", &Plx::Transfer::isGenerateManifest, true},
      {"server_side_encryption", nullptr, &Plx::Transfer::isServerSideEncryption, false},
      {"server_side_encryption", "YES", &Plx::Transfer::isServerSideEncryption, false},
      {"server_side_encryption", "yes", &Plx::Transfer::isServerSideEncryption, true},
      {"probelb", nullptr, &Plx::Transfer::getProbeLb, false},
      {"probelb", "YES", &Plx::Transfer::getProbeLb, true},
      {"probelb", "yes ", &Plx::Transfer::getProbeLb, false},
      {"probelb", "no", &Plx::Transfer::getProbeLb, false},
      {"udp.use_portrange", nullptr, &Plx::Transfer::getUdpUsePortRange, false},
      {"udp.use_portrange", "Yes", &Plx::Transfer::getUdpUsePortRange, true},
      {"udp.use_portrange", "y", &Plx::Transfer::getUdpUsePortRange, false},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps a value set by one row from reaching the unset rows.
    Plx::Download transfer;
    if (c.value != nullptr) transfer.setProperty(P + c.suffix, c.value);
    EXPECT_EQ(c.expected, (transfer.*c.read)()) << c.suffix << "=" << (c.value ? c.value : "(unset)");
  }

  Plx::Download transfer;
  // The setters store "yes" or "no", which the matching getters read back. Turning each switch on
  // and then off on the same object shows that the second call overwrites the first.
  const struct {
    void (Plx::Transfer::*set)(bool);
    bool (Plx::Transfer::*read)();
    const char* suffix;
  } switches[] = {
      {&Plx::Transfer::setServerSideEncryption, &Plx::Transfer::isServerSideEncryption, "server_side_encryption"},
      {&Plx::Transfer::setProbeLb, &Plx::Transfer::getProbeLb, "probelb"},
      {&Plx::Transfer::setUdpUsePortRange, &Plx::Transfer::getUdpUsePortRange, "udp.use_portrange"},
  };
  for (const auto& s : switches) {
    (transfer.*s.set)(true);
    EXPECT_TRUE((transfer.*s.read)()) << s.suffix;
    EXPECT_EQ("yes", transfer.getProperty(P + s.suffix));
    (transfer.*s.set)(false);
    EXPECT_FALSE((transfer.*s.read)()) << s.suffix;
    EXPECT_EQ("no", transfer.getProperty(P + s.suffix));
  }
}

TEST(TransferFacade, RateTable) {
  using Set = void (Plx::Transfer::*)(uint64_t);
  using Get = uint64_t (Plx::Transfer::*)();
  // Rates are given in bits and stored in whole bytes, so reading back rounds down to a multiple
  // of 8: 12 bits are stored as "1" and read as 8, and 7 bits become 0. The bandwidth throttle is
  // also capped at 2147483647 bytes: 17179869184 / 8 would be 2147483648, so the cap applies and
  // 2147483647 * 8 = 17179869176 comes back. Ceiling and floor have no such cap, as the ~0ULL
  // ceiling row shows.
  const struct {
    Set set;
    Get get;
    const char* suffix;
    uint64_t bits;
    const char* stored;
    uint64_t readBack;
  } cases[] = {
      {&Plx::Transfer::setBandwidthThrottle, &Plx::Transfer::getBandwidthThrottle, "bandwidth_throttle", 8000, "1000", 8000},
      {&Plx::Transfer::setBandwidthThrottle, &Plx::Transfer::getBandwidthThrottle, "bandwidth_throttle", 17179869183ULL, "2147483647", 17179869176ULL},
      {&Plx::Transfer::setBandwidthThrottle, &Plx::Transfer::getBandwidthThrottle, "bandwidth_throttle", 17179869184ULL, "2147483647", 17179869176ULL},
      {&Plx::Transfer::setBandwidthThrottle, &Plx::Transfer::getBandwidthThrottle, "bandwidth_throttle", ~0ULL, "2147483647", 17179869176ULL},
      {&Plx::Transfer::setUdpCeiling, &Plx::Transfer::getUdpCeiling, "udp.ceiling", 12, "1", 8},
      {&Plx::Transfer::setUdpCeiling, &Plx::Transfer::getUdpCeiling, "udp.ceiling", ~0ULL, "2305843009213693951", ~0ULL - 7},
      {&Plx::Transfer::setUdpFloor, &Plx::Transfer::getUdpFloor, "udp.floor", 7, "0", 0},
      {&Plx::Transfer::setUdpFloor, &Plx::Transfer::getUdpFloor, "udp.floor", 1000000, "125000", 1000000},
  };
  for (const auto& c : cases) {
    Plx::Download transfer;
    // An unset rate reads as 0, checked before the setter runs.
    EXPECT_EQ(0u, (transfer.*c.get)()) << c.suffix;
    (transfer.*c.set)(c.bits);
    EXPECT_EQ(c.stored, transfer.getProperty(P + c.suffix)) << c.suffix << " " << c.bits;
    EXPECT_EQ(c.readBack, (transfer.*c.get)()) << c.suffix << " " << c.bits;
  }

  // Texts that no setter would write. Only leading digits count, so "12abc" gives 12 * 8 = 96, and
  // a leading blank already ends the number, giving 0. A number too large for 64 bits reads as the
  // highest multiple of 8 that fits.
  const struct {
    const char* stored;
    uint64_t bits;
  } reads[] = {{"12abc", 96}, {"abc", 0}, {"", 0}, {" 5", 0}, {"99999999999999999999999", ~0ULL - 7}};
  for (const auto& r : reads) {
    Plx::Download transfer;
    transfer.setProperty(P + "udp.floor", r.stored);
    EXPECT_EQ(r.bits, transfer.getUdpFloor()) << r.stored;
  }
}

TEST(TransferFacade, RestartsCertificatesAndVersion) {
  Plx::Download transfer;
  // Four restarts is the default. A negative count is kept as given, and text that is no number
  // reads as 0 instead of returning to the default.
  EXPECT_EQ(4, transfer.getMaxRestarts());
  transfer.setMaxRestarts(-3);
  EXPECT_EQ(-3, transfer.getMaxRestarts());
  transfer.setProperty(P + "restarts", "none");
  EXPECT_EQ(0, transfer.getMaxRestarts());

  try {
    transfer.setCaCertificate("");
    ADD_FAILURE();
  } catch (const Plx::ValidationException& e) {
    EXPECT_STREQ("Empty server certificate", e.what());
  }
  // The literal mixes escaped and real line ends: "\\r\\n" is four characters, "\r\n" is a real
  // carriage return and line feed, and "\\n" is two characters. Each of them must come back as one
  // line feed.
  transfer.setCaCertificate("-----BEGIN\\r\\nX\r\nY\\nZ");
  EXPECT_EQ("-----BEGIN\nX\nY\nZ", transfer.getCaCertificate());
  EXPECT_EQ("1.1 build DevBuild", transfer.getVersion());
}

TEST(TransferFacade, ServersAndFiles) {
  Plx::Download transfer;
  // Host names are trimmed and turned to lower case. The empty name passed to setServer is
  // skipped, and "c" is added behind the first two, which makes three.
  transfer.setServers({" Host.A.Test ", "b"});
  transfer.setServer("");
  transfer.setServer("c");
  std::vector<Plx::Server> servers = transfer.getServers();
  // ASSERT stops the test here, because the indexing below would be undefined on a shorter list.
  ASSERT_EQ(3u, servers.size());
  EXPECT_EQ("host.a.test", servers[0].getHost());
  EXPECT_EQ("c", servers[2].getHost());
  ASSERT_EQ(3u, servers[0].getProtocols().size());
  EXPECT_EQ(8080, servers[0].getProtocolsOfKind(2).at(0).port);
  EXPECT_EQ(0, servers[0].getProtocolsOfKind(1).at(0).port);

  // Both ends of the length rule: three blanks trim down to nothing, and 129 characters is one
  // more than allowed.
  const struct {
    std::string host;
    const char* message;
  } bad[] = {{"   ", "Missing Host Name"},
             {std::string(129, 'h'), "Host Name should not be longer than 128 characters"}};
  for (const auto& b : bad) {
    try {
      // setServers adds to the list instead of replacing it, and does so host by host. Three
      // servers plus one "d" from each of the two failing calls give five.
      transfer.setServers({"d", b.host});
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(b.message, e.what());
    }
  }
  EXPECT_EQ(5u, transfer.getServers().size());  // each "d" before a failing host stays
  transfer.clearServers();
  EXPECT_TRUE(transfer.getServers().empty());

  Plx::Server server;
  // Exactly 128 characters is still accepted.
  server.setHost(std::string(128, 'H'));
  EXPECT_EQ(std::string(128, 'h'), server.getHost());
  // Relay names are trimmed like hosts but keep their case.
  server.addRelay(" Relay.Test ");
  EXPECT_EQ("Relay.Test", server.getRelays().at(0));
  EXPECT_THROW(server.addRelay("\t"), std::invalid_argument);
  try {
    server.addRelay(std::string(129, 'r'));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Relay Name too long (>128 characters", e.what());
  }
  transfer.addServer(server);
  EXPECT_EQ(1u, transfer.getServers().size());

  // Unlike setServers, setFiles replaces the list, as the later {"z"} call shows. Empty names are
  // dropped and duplicates stay, in order.
  transfer.setFiles({"a", "", "b", "a"});
  transfer.addFile("");
  transfer.addFile("c");
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "c"}), transfer.getFiles());
  // Removal takes out every entry equal to the name, so both "a" entries go.
  transfer.removeFile("a");
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), transfer.getFiles());
  transfer.setFiles({"z"});
  EXPECT_EQ((std::vector<std::string>{"z"}), transfer.getFiles());
}

TEST(TransferFacade, TransferIdsAreRandomVersion4Uuids) {
  Plx::Download a;
  Plx::Upload b;
  for (const std::string& id : {a.getTransferId(), b.getTransferId()}) {
    ASSERT_EQ(36u, id.size());
    // In the text form of a UUID, index 14 holds the version digit. Index 19 holds the variant,
    // whose two top bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ('4', id[14]);
    EXPECT_NE(std::string::npos, std::string("89ab").find(id[19]));
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ('-', id[i]);
      } else {
        // The casts are needed because the ctype functions are undefined for negative char values.
        // Upper-case hex digits are refused.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])));
      }
    }
  }
  EXPECT_NE(a.getTransferId(), b.getTransferId());
}

TEST(TransferFacade, CallbacksAndStartTextsReachTheImplementation) {
  // Supplies a download implementation to the base class and makes impl() public, so the test can
  // see what the setters handed on.
  class Probe : public Plx::Transfer {
   public:
    Probe() : Plx::Transfer(std::make_unique<Plx::DownloadImpl>()) {}
    using Plx::Transfer::impl;
  } probe;
  probe.setSubfolder("sub");
  probe.setTargetFileName("name.bin");
  // Returns something other than its argument, so the 3 expected below for a proposed 2 shows that
  // this very callback was stored and called.
  probe.setFileCompareCallback([](Plx::FileManifestEntry&, uint32_t proposed) { return proposed + 1; });
  probe.setFileFilterCallback([](const char* name) { return name[0] == 'k' ? 1 : 0; });
  EXPECT_EQ("sub", probe.impl().getSubfolder());
  EXPECT_EQ("name.bin", probe.impl().getTargetFileName());
  Plx::FileManifestEntry entry("f", "F", 1, 2);
  EXPECT_EQ(3u, probe.impl().fileCompareCallback()(entry, 2));
  EXPECT_EQ(1, probe.impl().fileFilterCallback()("keep"));
  EXPECT_EQ(1, probe.impl().getTransferType());
  // A transfer built without an implementation has nothing to forward to and throws.
  EXPECT_THROW(Plx::Transfer().getVersion(), std::logic_error);
}

}  // namespace
