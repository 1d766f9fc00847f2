/*
 * Covers proxy detection from the stored settings down to the script engine. The fixture writes
 * settings into a registry file of its own, WinProxyDetector turns them into a Proxy record or
 * null, and the captured log shows the route taken. A configured script comes before a manual
 * proxy, and a manual proxy before the environment variables. Scripts are served by a loopback
 * server, while the ProxyScript tests call runProxyScript directly to check its helper functions,
 * errors and limits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "http/ProxyDetectorFactory.h"
#include "http/WinProxyDetector.h"
#include "platform/InternetSettings.h"
#include "platform/ProxyScript.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempFolder.h"

namespace {

// An https address, so of the environment variables https_proxy is the one that applies to it.
const std::string target = "https://api.portal.example.test/REST";

// The length is computed from the body, and the connection closes after the one answer.
std::string pacAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The answer is placed between double quotes as it is, so it must hold no double quote, backslash
// or line break.
std::string pacReturning(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
}

// The user's Internet settings in a registry file of the test's own, and no proxy variables.
class ProxyDetection : public ::testing::Test {
 protected:
  // Proxy variables of the machine, or those set by an earlier test in this process, would
  // otherwise be taken for a detected proxy. At trace level the logger holds no line back, which
  // the tests that count lines rely on.
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
    logger::get_logger("ProxyDetectorItf")->set_level(logger::trace);
  }

  // A failed assertion in these helpers ends only the helper, not the test that called it.
  // Settings add up within a test until deleteKey clears them.
  void setScript(const std::string& address) { ASSERT_TRUE(registry.writeString(hive, key, "AutoConfigURL", address)); }
  void setManual(const std::string& list) {
    // The list is stored together with the switch that enables it.
    ASSERT_TRUE(registry.writeDword(hive, key, "ProxyEnable", 1));
    ASSERT_TRUE(registry.writeString(hive, key, "ProxyServer", list));
  }
  void setAutoDetect() { ASSERT_TRUE(registry.writeDword(hive, key, "AutoDetect", 1)); }

  // Builds a new detector for each call on the shared registry, so a test can change settings
  // between two calls. The result is null when no proxy applies.
  std::shared_ptr<Proxy::Proxy> detect(const std::string& url = target) {
    return Proxy::WinProxyDetector(registry).detect(url);
  }

  // Counts lines that end in the text, despite the name, since a captured line may have something
  // in front of it. The size check comes first because the subtraction is unsigned and would wrap
  // for a shorter line.
  std::size_t linesEqual(const std::string& suffix) const {
    std::size_t count = 0;
    for (const auto& line : capture.lines())
      if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) ++count;
    return count;
  }

  // Declared before registry, whose file path is taken from it; the folder is also destroyed after
  // the registry.
  TempFolder folder;
  platform::RegistryStore registry{folder.file("registry.json")};
  const platform::RegistryHive hive = platform::RegistryHive::CurrentUser;
  const std::string key = platform::InternetSettings::keyPath;
  LineCapture capture;
};

// The stored list and what the record must make of it: port 0 stands for no port, and url is the
// normalized text.
struct ManualCase {
  const char* list;
  const char* host;
  int port;
  const char* url;
};

TEST_F(ProxyDetection, ManualProxyListsGiveHostPortAndNormalizedUrl) {
  const ManualCase cases[] = {
      {"p1:3128", "p1", 3128, "http://p1:3128"},
      {"http=p1:3128;https=p2:3129", "p1", 3128, "http://p1:3128"},
      {"https=p2:3129;http=p1:3128", "p1", 3128, "http://p1:3128"},
      {"p1", "p1", 0, "http://p1"},
      // Written with its scheme: the scheme is not the host.
      {"http://p:3128", "p", 3128, "http://p:3128"},
      {"http://user:secret@p:3128/", "p", 3128, "http://user:secret@p:3128/"},
      // Entries only for other schemes: an empty manual proxy.
      {"https=p2:3129;ftp=p3:21", "", 0, "http://"},
  };
  for (const auto& c : cases) {
    // Clears the previous case; the settings of two cases would otherwise mix.
    registry.deleteKey(hive, key);
    setManual(c.list);
    auto proxy = detect();
    ASSERT_TRUE(proxy) << c.list;
    EXPECT_EQ(proxy->kind(), Proxy::Proxy::manual) << c.list;
    EXPECT_EQ(proxy->kindName(), "manual");
    EXPECT_EQ(proxy->hostText(), c.host) << c.list;
    EXPECT_EQ(proxy->port(), c.port) << c.list;
    EXPECT_EQ(proxy->urlText(), c.url) << c.list;
    EXPECT_EQ(proxy->scheme(), "http");
  }
}

TEST_F(ProxyDetection, LogLineNamesKindAndUrlWithoutPassword) {
  setManual("http://user:secret@p:3128");
  ASSERT_TRUE(detect());
  // Only the log masks the password; the record's own url text keeps it, as the table of manual
  // lists shows.
  EXPECT_TRUE(capture.hasLineEndingWith("Detected proxy setting: manual with url: http://user:******@p:3128"));
  EXPECT_FALSE(capture.hasLineContaining("secret"));
}

TEST_F(ProxyDetection, AutomaticDetectionFindsNothingAndDoesNotOverrideManualProxy) {
  setAutoDetect();
  EXPECT_FALSE(detect());
  // One line more than with no settings at all, which the next test fixes at 1: trying automatic
  // detection adds its own.
  EXPECT_EQ(linesEqual("No proxy detected"), 2u);
  EXPECT_EQ(capture.levels().size(), 2u);  // no warning

  setManual("p1:8080");
  auto proxy = detect();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->kind(), Proxy::Proxy::manual);
}

TEST_F(ProxyDetection, NoSettingsGiveNoProxy) {
  EXPECT_FALSE(detect());
  EXPECT_EQ(linesEqual("No proxy detected"), 1u);
}

TEST_F(ProxyDetection, EnvironmentProxyWhenRegistryNamesNone) {
  ::setenv("http_proxy", "http://plain:3128", 1);
  // The scheme of the address selects the variable: http_proxy here, and https_proxy for the https
  // target below even though both are then set.
  auto proxy = detect("http://host.example.test/");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->hostText(), "plain");

  ::setenv("https_proxy", "http://secure:3129", 1);
  proxy = detect();
  ASSERT_TRUE(proxy);
  // A proxy from the environment is reported as manual; there is no separate kind for it.
  EXPECT_EQ(proxy->kind(), Proxy::Proxy::manual);
  EXPECT_EQ(proxy->hostText(), "secure");
  EXPECT_EQ(proxy->port(), 3129);

  setManual("reg:1");  // the registry comes first
  EXPECT_EQ(detect()->hostText(), "reg");
}

// One served answer and its outcome. The log line is matched as an ending, so several cases give
// just the last part of the message.
struct ScriptCase {
  const char* name;
  std::string status;
  std::string body;
  std::optional<std::string> host;  // empty: no proxy
  int port;
  std::string logLine;
};

TEST_F(ProxyDetection, ScriptServedByLoopbackServer) {
  // The first entry of the answer decides: "PROXY p1:8080; PROXY p2:8080" gives p1, and a later
  // DIRECT is ignored. DIRECT alone gives no proxy. So does any failure, where the manual proxy
  // set below is not used as a fallback either.
  const ScriptCase cases[] = {
      {"direct", "200 OK", pacReturning("DIRECT"), std::nullopt, 0, "No proxy detected"},
      {"two proxies", "200 OK", pacReturning("PROXY p1:8080; PROXY p2:8080"), "p1", 8080,
       "Detected proxy setting: auto-config with url: http://p1:8080"},
      {"proxy then direct", "200 OK", pacReturning("PROXY p3:3128; DIRECT"), "p3", 3128,
       "Detected proxy setting: auto-config with url: http://p3:3128"},
      {"not found", "404 Not Found", "missing", std::nullopt, 0,
       "Error detecting proxy using " + target + ", The PAC file could not be downloaded"},
      {"syntax error", "200 OK", "function FindProxyForURL(url, host) { return ", std::nullopt, 0,
       "Error detecting proxy using " + target +
           ", An error occurred executing the script code in the Proxy Auto - Configuration(PAC) file"},
      {"throws", "200 OK", "function FindProxyForURL(url, host) { throw new Error('x'); }", std::nullopt, 0,
       "An error occurred executing the script code in the Proxy Auto - Configuration(PAC) file"},
      {"no function", "200 OK", "var x = 1;", std::nullopt, 0,
       "An error occurred executing the script code in the Proxy Auto - Configuration(PAC) file"},
      {"nonsense answer", "200 OK", pacReturning("SOCKS s:1080"), std::nullopt, 0,
       "Proxy for the specified URL cannot be located"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, holding just one answer; its address goes into the settings
    // after the old ones are deleted.
    LoopbackServer server(LoopbackServer::answers({pacAnswer(c.status, c.body)}));
    registry.deleteKey(hive, key);
    setScript(server.url("/proxy.pac"));
    setManual("ignored:1");  // the script comes first
    // Lines of earlier cases could otherwise satisfy the checks below.
    capture.clear();
    auto proxy = detect();
    if (c.host) {
      ASSERT_TRUE(proxy) << c.name;
      EXPECT_EQ(proxy->kind(), Proxy::Proxy::autoConfig) << c.name;
      EXPECT_EQ(proxy->hostText(), *c.host) << c.name;
      EXPECT_EQ(proxy->port(), c.port) << c.name;
    } else {
      EXPECT_FALSE(proxy) << c.name;
    }
    EXPECT_TRUE(capture.hasLineEndingWith(c.logLine)) << c.name;
    EXPECT_TRUE(capture.hasLineEndingWith("Using PAC file at url: " + server.url("/proxy.pac"))) << c.name;
    // received(0) may be read only once the connection has been seen by the server.
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_NE(server.received(0).find("GET /proxy.pac HTTP/1.1"), std::string::npos) << c.name;
  }
}

// The warning line is written at the default level: secrets in the target's query are masked in it.
TEST_F(ProxyDetection, WarningMasksSecretsOfTheTarget) {
  LoopbackServer server(LoopbackServer::answers({pacAnswer("404 Not Found", "missing")}));
  setScript(server.url("/proxy.pac"));
  capture.clear();
  // The user parameter stays readable and the token does not. The checks look at the text before
  // and after the token's value, so they do not depend on how the mask is written.
  EXPECT_FALSE(detect(target + "?user=u&token=s3cr3t"));
  EXPECT_TRUE(capture.hasLineContaining("Error detecting proxy using " + target + "?user=u&token="));
  EXPECT_TRUE(capture.hasLineEndingWith(", The PAC file could not be downloaded"));
  EXPECT_FALSE(capture.hasLineContaining("s3cr3t"));
}

TEST_F(ProxyDetection, ScriptSeesTargetUrlAndHost) {
  // Both arguments must match exactly: the address unchanged, and the host without scheme or path.
  // A mismatch answers with another proxy, so it shows up as a wrong host name and not as a
  // missing proxy.
  const std::string script =
      "function FindProxyForURL(url, host) {"
      "  if (url === '" + target + "' && host === 'api.portal.example.test') return 'PROXY right:1';"
      "  return 'PROXY wrong:2'; }";
  LoopbackServer server(LoopbackServer::answers({pacAnswer("200 OK", script)}));
  setScript(server.url("/p.pac"));
  auto proxy = detect();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->hostText(), "right");
}

TEST_F(ProxyDetection, ScriptAddressErrors) {
  // No server is started: both addresses fail before any download, one for its scheme and the
  // other for having none. Their messages differ, so the second check cannot be met by a line of
  // the first call.
  setScript("ftp://127.0.0.1/p.pac");
  EXPECT_FALSE(detect());
  EXPECT_TRUE(capture.hasLineEndingWith(
      ", The URL of the PAC file specified a scheme other than \"http:\" or \"https:\""));
  setScript("no-scheme/p.pac");
  EXPECT_FALSE(detect());
  EXPECT_TRUE(capture.hasLineEndingWith(", The URL is invalid"));
}

// A script that never returns (the form the fuzz target found: a loop with nothing to wait on) fails
// with the script error and a warning once its time is up, and detection goes on.
TEST_F(ProxyDetection, ScriptThatNeverReturnsIsStoppedAtItsTimeLimit) {
  LoopbackServer server(LoopbackServer::answers({pacAnswer("200 OK", "function FindProxyForURL(u, h) { for (;;) {} }")}));
  setScript(server.url("/loop.pac"));
  // Built by hand because the fixture's detect() offers no way to pass script services.
  Proxy::WinProxyDetector detector(registry);
  platform::ProxyScriptServices services;
  // Short, to keep the test quick; the limit is repeated in the message expected below.
  services.timeLimit = std::chrono::milliseconds(50);
  detector.setScriptServices(services);
  capture.clear();
  EXPECT_FALSE(detector.detect(target));
  // Two lines are expected: one names the script and the limit, the other is the general script
  // error for the target.
  EXPECT_TRUE(capture.hasLineEndingWith("Proxy script from " + server.url("/loop.pac") +
                                        ": the proxy script ran longer than 50 ms and was stopped"));
  EXPECT_TRUE(capture.hasLineEndingWith(
      "Error detecting proxy using " + target +
      ", An error occurred executing the script code in the Proxy Auto - Configuration(PAC) file"));
}

TEST_F(ProxyDetection, InvalidUtf8AddressIsTheOnlyFailureThatReachesTheCaller) {
  try {
    // The byte C3 opens a two-byte UTF-8 sequence, but the parenthesis after it is no continuation
    // byte, so the address cannot be converted. This throws, while a failing script gives null and
    // a log line.
    detect("https://bad\xC3(.example.test/");
    FAIL() << "no error";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "bad conversion");
  }
}

TEST(ProxyErrorTexts, KnownAndUnknownCodes) {
  EXPECT_EQ(Proxy::proxyErrorText(2), "No Internet Explorer proxy settings can be found");
  EXPECT_EQ(Proxy::proxyErrorText(12189), "did not find corresponding handler");
  // Codes without a text of their own share the fallback, 0 included.
  EXPECT_EQ(Proxy::proxyErrorText(0), "Unexpected Error Code");
  EXPECT_EQ(Proxy::proxyErrorText(12180), "Unexpected Error Code");
}

TEST(ProxyRecord, KindNamesAndSplitting) {
  // A new record has no kind yet and gets the same name as a number outside 1 to 4.
  Proxy::Proxy proxy;
  EXPECT_EQ(proxy.kindName(), "unknown");
  const std::pair<int, const char*> names[] = {{1, "auto-detect"}, {2, "auto-config"}, {3, "manual"},
                                               {4, "no proxy"}, {5, "unknown"}};
  for (auto [kind, name] : names) {
    proxy.setKind(kind);
    EXPECT_EQ(proxy.kindName(), name);
  }
  // The port is read past a leading space and up to the first character that is no digit: " 8080x"
  // gives 8080. Without digits it is 0, and the earlier 8080 does not linger.
  proxy.setUrl(u"p1: 8080x");
  EXPECT_EQ(proxy.hostText(), "p1");
  EXPECT_EQ(proxy.port(), 8080);
  proxy.setUrl(u"p1:notaport");
  EXPECT_EQ(proxy.port(), 0);
  // 0141 cut to its low byte is 41, the letter A, so the host reads "hAst".
  proxy.setUrl(u"h\u0141st:1");  // narrow text keeps the low eight bits of each code unit
  EXPECT_EQ(proxy.hostText(), "h\x41st");
}

TEST(ProxyDetectorFactory, MakesAWorkingDetector) {
  TempFolder folder;
  ::setenv("TESSARIN_REGISTRY_FILE", folder.file("registry.json").c_str(), 1);
  // Cleared before the factory runs, like the registry variable set above it, so no setting of the
  // machine can turn up. The test writes nothing to the registry file, hence the null result.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
  auto detector = ProxyDetectorFactory::create();
  ASSERT_TRUE(detector);
  EXPECT_FALSE(detector->detect(target));
}

// A script expression and the text String() makes of its value.
struct HelperCase {
  const char* expression;
  const char* expected;
};

// The PAC helper functions, on literal addresses only (no name is looked up outside this machine).
TEST(ProxyScript, HelperFunctions) {
  // A dot in a shell pattern is literal, so 'aexample.test' does not match, and a question mark
  // stands for exactly one character. For isInNet the mask is applied first: 200 masked with 128
  // is 128, which equals the pattern's last part. Results that depend on the clock are loosened:
  // "|| true" only shows that the call returns, and typeof checks just the type.
  const HelperCase cases[] = {
      {"isPlainHostName('intranet')", "true"},
      {"isPlainHostName('www.example.test')", "false"},
      {"dnsDomainIs('www.example.test', '.example.test')", "true"},
      {"dnsDomainIs('www.example.org', '.example.test')", "false"},
      {"localHostOrDomainIs('www', 'www.example.test')", "true"},
      {"localHostOrDomainIs('www.example.test', 'www.example.test')", "true"},
      {"localHostOrDomainIs('www.other.test', 'www.example.test')", "false"},
      {"dnsDomainLevels('www.example.test')", "2"},
      {"dnsDomainLevels('www')", "0"},
      {"shExpMatch('http://a.example.test/x', '*.example.test/*')", "true"},
      {"shExpMatch('a.example.test', '?.example.test')", "true"},
      {"shExpMatch('ab.example.test', '?.example.test')", "false"},
      {"shExpMatch('aexample.test', '*.example.test')", "false"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
      {"isInNet('192.168.1.200', '192.168.1.128', '255.255.255.128')", "true"},
      {"isInNet('300.1.1.1', '10.0.0.0', '255.0.0.0')", "false"},
      {"dnsResolve('127.0.0.1')", "127.0.0.1"},
      {"isResolvable('127.0.0.1')", "true"},
      {"dnsResolve('')", "null"},
      {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"timeRange(0, 0, 0, 23, 59, 59) || true", "true"},
      {"typeof dateRange(1, 31)", "boolean"},
      {"typeof alert('x')", "undefined"},
  };
  for (const auto& c : cases) {
    // String() keeps null and undefined visible as words; a plain null would come back as an empty
    // text.
    std::string script = std::string("function FindProxyForURL(url, host) { return String(") + c.expression + "); }";
    EXPECT_EQ(platform::runProxyScript(script, "http://h/", "h"), c.expected) << c.expression;
  }
}

// A syntax error, an empty script that defines no function, and a script whose strings double in
// length at each step all end in the same exception type. A result that is not a string is
// converted, except that null becomes an empty text.
TEST(ProxyScript, ErrorsAndLimits) {
  EXPECT_THROW(platform::runProxyScript("function (", "u", "h"), platform::ProxyScriptError);
  EXPECT_THROW(platform::runProxyScript("", "u", "h"), platform::ProxyScriptError);
  // A script that grows without end hits the engine's memory limit, not the process's.
  EXPECT_THROW(platform::runProxyScript(
                   "function FindProxyForURL(u, h) { var a = ['x']; for (;;) a.push(a[a.length - 1] + a[a.length - 1]); }",
                   "u", "h"),
               platform::ProxyScriptError);
  EXPECT_EQ(platform::runProxyScript("function FindProxyForURL(u, h) { return null; }", "u", "h"), "");
  EXPECT_EQ(platform::runProxyScript("function FindProxyForURL(u, h) { return 42; }", "u", "h"), "42");
}

TEST(ProxyScript, TimeLimitStopsEveryEndlessScript) {
  platform::ProxyScriptServices services;
  // Long enough that starting an engine heap under the sanitizers on a loaded machine fits in it.
  services.timeLimit = std::chrono::milliseconds(300);
  // Answers at once, so the loop of helper calls is endless because of the script and not because
  // of a slow lookup.
  services.resolve = [](const std::string&) { return std::string(); };
  // The limit has to cover top-level code as well as the function. A catch block must not keep the
  // script going, and a return in finally must not turn the time-out into an answer.
  const char* const endless[] = {
      "function FindProxyForURL(u, h) { for (;;) {} }",
      "for (;;) {}",  // in the script's own top-level code
      // the engine's time-out error cannot be caught for good: every later instruction raises it again
      "function FindProxyForURL(u, h) { for (;;) { try { for (;;) {} } catch (e) {} } }",
      "function FindProxyForURL(u, h) { try { for (;;) {} } finally { return 'DIRECT'; } }",
      "function FindProxyForURL(u, h) { for (;;) dnsResolve(h); }",  // a loop of helper calls
  };
  for (const char* script : endless) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(platform::runProxyScript(script, "http://h/", "h", services), platform::ProxyScriptTimeout)
        << script;
    // Ten times the limit: wide enough for a slow machine, yet it still shows that the script was
    // really stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << script;
  }
  // The same limit does not cut a script that ends in time.
  EXPECT_EQ(platform::runProxyScript("function FindProxyForURL(u, h) { return 'DIRECT'; }", "u", "h", services),
            "DIRECT");
}

TEST(ProxyScript, LookupsComeFromTheServices) {
  platform::ProxyScriptServices services;
  services.resolve = [](const std::string& host) -> std::string {
    // An exception from the lookup must not leave runProxyScript; the script sees it as a name
    // that was not found.
    if (host == "throws.test") throw std::runtime_error("lookup failed");
    return host == "known.test" ? "10.1.2.3" : "";
  };
  services.myAddress = [] { return std::string("192.168.7.9"); };
  const std::string script =
      "function FindProxyForURL(u, h) { return [dnsResolve('known.test'), dnsResolve('unknown.test'),"
      " dnsResolve('throws.test'), myIpAddress(), isInNet('known.test', '10.0.0.0', '255.0.0.0')].join(' '); }";
  EXPECT_EQ(platform::runProxyScript(script, "u", "h", services), "10.1.2.3   192.168.7.9 true");
}

}  // namespace
