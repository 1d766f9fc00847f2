// The default HTTPS client against local stand-ins: a TLS server whose certificate comes from a test CA
// made at start, and a CONNECT proxy.

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "sdk/CppHttpHelper.h"
#include "sdk/WebApiSettings.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TunnelProxy.h"

namespace {

using Clock = std::chrono::steady_clock;

// The test PKI, made once per program: a CA, a server certificate for localhost from it, one for
// another name from it, and one for localhost from a CA nobody trusts.
struct Pki {
  // Declared before the certificates it issues: members are initialised in declaration order, and
  // the later initialisers take its address.
  TestCertificate ca = makeTestCertificate("Tessarin Test CA", nullptr, "", true);
  TestCertificate localhost = makeTestCertificate("localhost", &ca, "DNS:localhost");
  TestCertificate otherHost = makeTestCertificate("other.test", &ca, "DNS:other.test");
  // No DNS name and an upper-case common name, so one certificate exercises both the fallback to
  // the common name and the case-insensitive comparison.
  TestCertificate commonNameOnly = makeTestCertificate("LOCALHOST", &ca);
  // The common name fits the host but the DNS name does not; the DNS name must win and the
  // certificate be refused.
  TestCertificate commonNameBesideDns = makeTestCertificate("localhost", &ca, "DNS:other.test");
  TestCertificate strangerCa = makeTestCertificate("Stranger CA", nullptr, "", true);
  TestCertificate strangerIssued = makeTestCertificate("localhost", &strangerCa, "DNS:localhost");
};

const Pki& pki() {
  // A function-local static is built on the first call and then shared, so tests that never ask
  // for a certificate do not pay for making them.
  static const Pki made;
  return made;
}

ServerTls tlsOf(const TestCertificate& certificate) { return {certificate.certificatePem, certificate.keyPem, ""}; }

class CppHttpHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anchor_ = folder_.file("anchor.pem");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a request can read it.
    std::ofstream(anchor_) << pki().ca.certificatePem;
    Plx::setWebApiSettings({anchor_, "", {}});
  }
  // The settings are global to the program. Without this reset, later tests would inherit a path
  // into this test's temporary folder.
  void TearDown() override { Plx::setWebApiSettings({}); }

  static Plx::HttpRequest request(const std::string& url) {
    Plx::HttpRequest request;
    request.url.text = url;
    // Parsing fills the fields derived from the text, such as scheme and port. Whoever changes the
    // text afterwards must parse again, as the proxy tests do.
    Plx::Url::parse(request.url);
    return request;
  }
  static std::string localUrl(const LoopbackServer& server, const std::string& path = "/") {
    return "https://localhost:" + std::to_string(server.port()) + path;
  }
  // The text of what send throws, or "no error".
  static std::string failureOf(const std::function<void()>& send) {
    try {
      send();
    } catch (const std::exception& e) {
      // Only the text is kept, so tests compare messages and not exception types.
      return e.what();
    }
    return "no error";
  }

  TempFolder folder_;
  std::string anchor_;
  Plx::CppHttpHelper helper_;
};

// A server that reads one request and answers with the given pieces (a short pause between them),
// then closes.
LoopbackServer::Handler answerInPieces(std::vector<std::string> pieces) {
  // The pieces are captured by value because the handler runs after this function has returned.
  return [pieces](LoopbackConnection& connection) {
    // The request is read before answering, so that it is recorded for the test; closing a socket
    // with unread input can also reset the connection and lose the answer.
    connection.readRequest();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The pause makes it likely that the client gets the pieces in separate reads, which is what
      // the rows with split answers are about.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      connection.send(pieces[i]);
    }
  };
}

TEST_F(CppHttpHelperTest, RequestTextAndResponseReading) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const struct Case {
    const char* name;
    bool post;
    const char* path;  // after the host and port
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> answer;
    // Headers set by the caller go out with lower-case names and unchanged values: Accept with
    // Text/Plain is sent as "accept: Text/Plain". The client's own lines keep their capitals. The
    // JSON body in the post row is 18 bytes long, hence Content-Length: 18.
    std::vector<std::string> sentLines;  // each must be in the request head
    std::vector<std::string> notSent;    // none may be
    uint16_t status;
    // Keeps the space after the code: "HTTP/1.1 200 OK" gives " OK".
    std::string message;
    // What remains after framing is removed. Chunks of 4 and 5 bytes join to Wikipedia, with the
    // ;ext=1 extension and the trailer dropped. Content-Length 5 before 12345678 yields 12345.
    // With neither header, the body runs until the server closes.
    std::string responseBody;
    // Names are looked up in lower case. Values lose surrounding spaces but keep their letter
    // case, the last of two equal names wins (two, not one), and a line without a colon is
    // skipped.
    std::vector<std::pair<std::string, std::string>> responseHeaders;
  } cases[] = {
      {"get", false, "", {}, "", {ok},
       {"GET / HTTP/1.1\r\n", "\r\nAccept: */*\r\n", "\r\nConnection: close\r\n\r\n"}, {"Content-Length"},
       200, " OK", "ok", {{"content-length", "2"}}},
      {"path and query", false, "/a?b=1", {}, "", {ok}, {"GET /a?b=1 HTTP/1.1\r\n"}, {}, 200, " OK", "ok", {}},
      {"post with body", true, "/stats", {{"Content-Type", "application/json"}}, "{\"a\":\"0123456789\"}",
       {ok}, {"POST /stats HTTP/1.1\r\n", "\r\ncontent-type: application/json\r\n", "\r\nContent-Length: 18\r\n"},
       {}, 200, " OK", "ok", {}},
      {"own accept, value case kept", false, "", {{"Accept", "Text/Plain"}, {"User-Agent", "Transfer X"}}, "",
       {ok}, {"\r\naccept: Text/Plain\r\n", "\r\nuser-agent: Transfer X\r\n"}, {"*/*"}, 200, " OK", "ok", {}},
      {"HTTP/1.0 404", false, "", {}, "", {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, {}, {}, 404,
       " Not Found", "", {}},
      {"header rules", false, "", {}, "",
       {"HTTP/1.1 200 OK\r\nContent-Type:  Application/JSON \r\nX-Twice: one\r\nx-twice: two\r\nno colon\r\n"
        "Content-Length: 0\r\n\r\n"},
       {}, {}, 200, " OK", "", {{"content-type", "Application/JSON"}, {"x-twice", "two"}}},
      {"LF-only head", false, "", {}, "", {"HTTP/1.1 201 Created\nContent-Length: 3\n\nabc"}, {}, {}, 201,
       " Created", "abc", {}},
      {"chunked", false, "", {}, "",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-T: t\r\n\r\n"},
       {}, {}, 200, " OK", "Wikipedia", {}},
      {"chunked data stops after a chunk", false, "", {}, "",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki"}, {}, {}, 200, " OK", "Wiki", {}},
      {"chunked in pieces", false, "", {}, "",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r", "\nWi", "ki\r\n0\r\n\r\n"}, {}, {}, 200,
       " OK", "Wiki", {}},
      {"length read exactly", false, "", {}, "", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678"}, {}, {},
       200, " OK", "12345", {}},
      {"length arriving late", false, "", {}, "", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", "def"}, {},
       {}, 200, " OK", "abcdef", {}},
      {"no length: to the end", false, "", {}, "", {"HTTP/1.1 200 OK\r\n\r\nfirst", " second"}, {}, {}, 200, " OK",
       "first second", {}},
      {"204 has no body", false, "", {}, "", {"HTTP/1.1 204 No Content\r\n\r\n"}, {}, {}, 204, " No Content", "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(answerInPieces(c.answer), tlsOf(pki().localhost));
    Plx::HttpRequest sent = request(localUrl(server, c.path));
    for (const auto& header : c.headers) sent.setHeader(header.first, header.second);
    sent.body = c.body;
    const Plx::HttpResponse response = c.post ? helper_.post(sent) : helper_.get(sent);
    EXPECT_EQ(c.status, response.status);
    EXPECT_EQ(c.message, response.message);
    EXPECT_EQ(c.responseBody, response.body);
    for (const auto& header : c.responseHeaders) EXPECT_EQ(header.second, response.getHeader(header.first));
    // Stopped first, so the recording is not read while the server is still at work.
    server.stop();
    const std::string head = server.received(0);
    // A port other than 443 belongs in the Host line, as in localhost:8443.
    EXPECT_NE(std::string::npos, head.find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"));
    for (const auto& line : c.sentLines) EXPECT_NE(std::string::npos, head.find(line)) << line;
    for (const auto& text : c.notSent) EXPECT_EQ(std::string::npos, head.find(text)) << text;
    if (!c.body.empty()) {
      // The recording holds head and body together, so the body must be its last bytes.
      EXPECT_EQ(c.body, head.substr(head.size() - c.body.size()));
    }
  }
}

TEST_F(CppHttpHelperTest, ResponseErrorsCarryTheDesignedTexts) {
  const struct {
    const char* name;
    std::string answer;
    // The prefix tells the stages apart. Faults in the head or in a body with a Content-Length
    // carry "Https start connect error: "; faults in chunked decoding come without it, so the same
    // length error appears in both forms.
    std::string error;
  } cases[] = {
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", "Https start connect error: Invalid response Http Version: HTTP/2"},
      {"no status", "HTTP/1.1 OK\r\n\r\n", "Https start connect error: Invalid response Http Status: HTTP/1.1 OK"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: x5\r\n\r\n",
       "Https start connect error: invalid stoull argument"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "Https start connect error: stoull argument out of range"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
       "Https start connect error: Http Response length error."},
      {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "Https start connect error: read: End of file"},
      {"chunk followed by a byte", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikix\r\n0\r\n\r\n",
       "Http Response length error."},
      {"chunked without bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "invalid stoul argument"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid stoul argument"},
      {"chunk size too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "stoul argument out of range"},
      {"ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nWiki",
       "Http Response length error."},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answerInPieces({c.answer}), tlsOf(pki().localhost));
    // The texts are compared whole. 99999999999999999999 is above 2^64-1, and hex
    // 10000000000000000 is 2^64, one more than 64 bits hold. In Wikix, size 4 takes Wiki and the x
    // stands where a line end is due. Data ending inside a chunk (4 bytes of 9) is an error,
    // although ending right after a complete chunk is accepted in the test above.
    EXPECT_EQ(c.error, failureOf([&] { helper_.get(request(localUrl(server))); })) << c.name;
  }
}

TEST_F(CppHttpHelperTest, SchemesPortsAndTheServerName) {
  // Https2 shows that the scheme is compared whole and not by its first letters.
  for (const char* url : {"http://localhost/", "ftp://localhost/", "Https2://localhost/"}) {
    const Plx::HttpRequest sent = request(url);
    // The expected text uses the parsed scheme, so it holds whichever letter case the parser
    // keeps.
    EXPECT_EQ("Unsupported protocol: " + sent.url.scheme, failureOf([&] { helper_.post(sent); })) << url;
  }

  // Declared before the server, whose handler writes to it by reference, so it is destroyed after
  // the server.
  std::string serverName;
  LoopbackServer server(
      [&serverName](LoopbackConnection& connection) {
        serverName = connection.serverName();
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      },
      tlsOf(pki().localhost));
  // The upper-case scheme is accepted, and LocalHost passes against a certificate for localhost
  // because host names compare without regard to case.
  EXPECT_EQ(200, helper_.get(request("HTTPS://LocalHost:" + std::to_string(server.port()))).status);
  server.stop();
  // The name offered in the TLS handshake keeps the spelling of the URL; the Host line below does
  // too, and the missing path becomes "/".
  EXPECT_EQ("LocalHost", serverName);
  EXPECT_NE(std::string::npos, server.received(0).find("GET / HTTP/1.1\r\nHost: LocalHost:"));

  // Port 443 stays out of the Host line; nothing listens there, so the connection is refused.
  const Plx::HttpRequest standard = request("https://127.0.0.1/");
  EXPECT_EQ(443, standard.url.port);
  // Finding the text at position 0 checks a prefix; what follows comes from the system and is left
  // open. The same idiom is used in the tests below.
  EXPECT_EQ(0u, failureOf([&] { helper_.get(standard); }).find("connect: "));
}

TEST_F(CppHttpHelperTest, CertificatesAndTrustAnchors) {
  // Makes a new server and a new request per call but keeps the same helper_, so the results also
  // show that changed settings and a rewritten anchor file take effect on later requests.
  const auto tryServer = [&](const TestCertificate& certificate) {
    LoopbackServer server(LoopbackServer::answers({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}),
                          tlsOf(certificate));
    return failureOf([&] { helper_.get(request(localUrl(server))); });
  };
  EXPECT_EQ("no error", tryServer(pki().localhost));
  const std::string refused = "Https start connect error: handshake: ";
  EXPECT_EQ(0u, tryServer(pki().otherHost).find(refused)) << "another host's certificate";
  EXPECT_EQ(0u, tryServer(pki().strangerIssued).find(refused)) << "an untrusted issuer";
  // The common name counts only when the certificate has no DNS name; letter case never counts.
  EXPECT_EQ("no error", tryServer(pki().commonNameOnly));
  EXPECT_EQ(0u, tryServer(pki().commonNameBesideDns).find(refused)) << "a common name beside DNS names";

  // Only the first certificate of the anchor file counts.
  std::ofstream(anchor_) << pki().strangerCa.certificatePem << pki().ca.certificatePem;
  // The issuer of this certificate is now second in the file and therefore unknown. An anchor
  // remembered from the earlier requests would let it pass.
  EXPECT_EQ(0u, tryServer(pki().localhost).find(refused));

  std::ofstream(anchor_) << "not a certificate";
  // An unusable anchor stops the request with its own error instead of falling back to the
  // system's bundle; a missing file behaves alike.
  EXPECT_EQ(0u, tryServer(pki().localhost).find("add_certificate_authority: ")) << tryServer(pki().localhost);
  Plx::setWebApiSettings({folder_.file("missing.pem"), "", {}});
  EXPECT_EQ(0u, tryServer(pki().localhost).find("add_certificate_authority: "));

  // Without a provisioned anchor the system's bundle is used, which knows nothing of the test CA.
  LineCapture lines;
  // The expected message is an info line, so the level must let it through.
  logger::get_logger("CppHttpHelper")->set_level(logger::info);
  Plx::setWebApiSettings({});
  EXPECT_EQ(0u, tryServer(pki().localhost).find(refused));
  // A second request with the same helper. Its result does not matter; it is there to show that
  // the message is not repeated.
  tryServer(pki().localhost);
  int said = 0;
  // Adds 1 for a line containing the text and 0 otherwise, giving the number of times it was
  // logged.
  for (const auto& line : lines.lines()) said += line.find("trusts the system's CA bundle") != std::string::npos;
  EXPECT_EQ(1, said);
}

TEST_F(CppHttpHelperTest, ThroughAConnectProxy) {
  LoopbackServer server(LoopbackServer::answers({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}),
                        tlsOf(pki().localhost));
  Plx::HttpRequest sent = request(localUrl(server, "/p"));
  {
    TunnelProxy proxy;
    sent.proxy.text = "http://127.0.0.1:" + std::to_string(proxy.port());
    Plx::Url::parse(sent.proxy);
    const Plx::HttpResponse response = helper_.get(sent);
    EXPECT_EQ(200, response.status);
    EXPECT_EQ("ok", response.body);
    // Headers of the proxy's answer to CONNECT must not leak into the response of the target.
    EXPECT_EQ("", response.getHeader("proxy-agent"));
    // Asserted, not just expected, because the element is read next.
    ASSERT_EQ(1u, proxy.received().size());
    const std::string authority = "localhost:" + std::to_string(server.port());
    // The exact text: host and port appear both in the request line and in the Host line, and
    // nothing else is sent.
    EXPECT_EQ("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", proxy.received()[0]);
    server.stop();
    // Inside the tunnel the request uses the plain path, as without a proxy, and not the full URL.
    EXPECT_EQ(0u, server.received(0).find("GET /p HTTP/1.1\r\n"));
  }
  {
    TunnelProxy refusing(407);
    sent.proxy.text = "http://127.0.0.1:" + std::to_string(refusing.port());
    // The request is reused with a new proxy text; without parsing again it would keep the port of
    // the previous proxy.
    Plx::Url::parse(sent.proxy);
    EXPECT_EQ("Response from proxy error", failureOf([&] { helper_.get(sent); }));
  }
  {
    // The host check is against the target, not the proxy.
    LoopbackServer other(LoopbackServer::answers({"HTTP/1.1 200 OK\r\n\r\n"}), tlsOf(pki().otherHost));
    // The proxy is given the port of the other server, so a client asking for localhost meets a
    // certificate for other.test.
    TunnelProxy proxy(200, other.port());
    sent.proxy.text = "http://127.0.0.1:" + std::to_string(proxy.port());
    Plx::Url::parse(sent.proxy);
    EXPECT_EQ(0u, failureOf([&] { helper_.get(sent); }).find("Https start connect error: handshake: "));
  }
  // Filled in by the listening call with the port it got.
  uint16_t nobody = 0;
  ::close(listenLoopback(1, nobody));  // a port where nothing listens
  sent.proxy.text = "http://127.0.0.1:" + std::to_string(nobody);
  Plx::Url::parse(sent.proxy);
  EXPECT_EQ("Failed to establish connection to proxy: connect: Connection refused", failureOf([&] { helper_.get(sent); }));
}

TEST_F(CppHttpHelperTest, SilentPeersEndWithinTheTimeLimit) {
  // Accepts and then sends nothing until the server is stopped, so just the client's own limit can
  // end the request.
  const auto silent = [](LoopbackConnection& connection) { connection.waitForStop(); };
  // A keep-alive server that answers with a length and stays open does not hold the request.
  const auto keepAlive = [](LoopbackConnection& connection) {
    connection.readRequest();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    connection.waitForStop();
  };
  {
    LoopbackServer server(keepAlive, tlsOf(pki().localhost));
    // The body must end at its announced 2 bytes; reading until the close would wait for a server
    // that stays open.
    EXPECT_EQ("ok", helper_.get(request(localUrl(server))).body);
  }
  const struct {
    const char* name;
    LoopbackServer::Handler handler;
    // Chooses where the wait happens. Without TLS the server never answers the handshake; with it
    // the handshake succeeds and the response is what never comes.
    bool tls;
    bool throughProxy;
    std::string error;
  } cases[] = {
      {"silent before the handshake", silent, false, false, "Https start connect error: handshake: "},
      {"silent after the handshake", silent, true, false, "Https start connect error: read: "},
      {"silent proxy", silent, false, true, "Failed to establish connection to proxy: read: "},
  };
  for (const auto& c : cases) {
    LoopbackServer server(c.handler, c.tls ? std::optional<ServerTls>(tlsOf(pki().localhost)) : std::nullopt);
    Plx::HttpRequest sent = request(localUrl(server));
    if (c.throughProxy) {
      // The silent server plays the proxy here. The target is never contacted, so its port does
      // not matter.
      sent.url.text = "https://localhost:1/";
      Plx::Url::parse(sent.url);
      sent.proxy.text = "http://127.0.0.1:" + std::to_string(server.port());
      Plx::Url::parse(sent.proxy);
    }
    sent.timeout = std::chrono::milliseconds(150);
    const auto start = Clock::now();
    const std::string error = failureOf([&] { helper_.get(sent); });
    // Far above the 150 ms limit to allow for a slow machine, yet low enough to catch a request
    // that ignores it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.name;
    EXPECT_EQ(0u, error.find(c.error)) << c.name << ": " << error;
    // Together with the prefix this pins both the stage that waited and the reason it ended.
    EXPECT_NE(std::string::npos, error.find("timed out")) << c.name << ": " << error;
  }
}

}  // namespace
