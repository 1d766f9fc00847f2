// A web page in headless Chromium against the stand-in host's user process: the page's session with
// the browser websocket server, its "fileselect" request answered by the host's dialog (the dialog
// script), the choice published by the host, then an upload of exactly those files, which passes the
// injection check and reaches the transfer client's end of the local link (a link test server), and
// an upload with one file more, refused with the file-injection error once the host says no.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/AppEnvironment.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PathServer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TestCertificate.h"
#include "tests/userhost/HostProcess.h"
#include "tests/userlib/browser/HeadlessChromium.h"
#include "tests/userlib/browser/PageReports.h"

using userhost_test::HostExtras;

using userhost_test::HostProcess;

namespace {

// The page: the handshake without content encryption, then its "fileselect" request; each message it
// gets (parts joined) is reported. It asks its server for the next step ("/step") until the test sets
// one: "upload" sends an upload of the files it was given, "extra" the same with one file more.
std::string pageHtml(std::uint16_t websocketPort, const std::string& extraFile) {
  return R"(<!doctype html><html><body><script>
const report = (kind, value) => fetch('/report?' + kind + '=' + encodeURIComponent(value));
const ws = new WebSocket('wss://127.0.0.1:)" + std::to_string(websocketPort) + R"(/');
const engine = 'com.tessarin.interactivetransfer.engine.';
const send = (m) => ws.send(JSON.stringify(m));
const request = (context, id, content) =>
  send({type: 'request', context, originator: 'page-7', messageid: id, currentpart: 1, totalparts: 1, content});
const upload = (id, files) => request('upload', id, {[engine + 'mode']: 'SEND', [engine + 'files']: files.join('\n') + '\n',
                                                     [engine + 'destination_dir']: '/', [engine + 'jsId']: id});
const parts = {};
let chosen = null;
const done = new Set();
const next = async () => {
  const step = await (await fetch('/step')).text();
  if (chosen !== null && step !== '' && !done.has(step)) {
    done.add(step);
    upload('up-' + step, step === 'extra' ? chosen.concat([')" + extraFile + R"(']) : chosen);
  }
  setTimeout(next, 100);
};
ws.onopen = () => send({sessionid: 'page-session', apiVersion: '1.6', provider: 'websocket'});
ws.onmessage = (event) => {
  const m = JSON.parse(event.data);
  if (m.context === 'session-active') {
    send({type: 'event', context: 'ackackack', content: {provider: 'websocket', encryptionInfo: null}});
    request('fileselect', 'm-1', {});
    next();
    return;
  }
  let content = m.content;
  if (m.totalparts > 1) {
    const list = parts[m.messageid] = parts[m.messageid] || [];
    list[m.currentpart - 1] = content;
    if (list.filter((piece) => piece !== undefined).length < m.totalparts) return;
    content = list.join('');
  }
  if (typeof content === 'string') { try { content = JSON.parse(content); } catch (e) {} }
  report('message', JSON.stringify({context: m.context, type: m.type, content}));
  if (m.context === 'fileselect' && m.type === 'response') {
    chosen = (content.filelist || []).map((entry) => entry.path);
    report('chosen', chosen.join('|'));
  }
};
ws.onclose = (event) => report('closed', event.code);
</script></body></html>)";
}

bool pageReported(const PathServer& server, const std::string& part) {
  for (const std::string& report : pageReports(server))
    if (report.find(part) != std::string::npos) return true;
  return false;
}

// What the transfer client's end of the local link received.
class ClientEnd {
 public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const std::string& text : texts_) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Whether the host journalled callback `call` with `key` equal to `value`.
bool journalled(const HostProcess& host, const std::string& call, const char* key, int value) {
  for (const Json::Value& line : host.journal())
    if (line["event"] == "callback" && line["call"] == call && line[key] == value) return true;
  return false;
}

std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  return port;
}

TEST(BrowserEndToEnd, APagesFileChoiceThenItsUploadReachTheClientAndOneFileMoreIsRefused) {
  if (HeadlessChromium::program().empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs Debian's chromium)";

  link_test::useTestInstallationKeys();
  static const TestCertificate linkCertificate = makeTestCertificate("TessarinClient");
  auto received = std::make_shared<ClientEnd>();
  LinkTestServer client({linkCertificate.certificatePem, linkCertificate.keyPem, linkCertificate.certificatePem}, 0,
                        [received](const std::string& text) -> std::string {
                          received->add(text);
                          if (text.find("\"begin_session\"") == std::string::npos) return "";
                          return "{\"type\":\"session_event\",\"state\":\"begun\",\"_sid\":\"sid-page\"}\n";
                        });
  ASSERT_TRUE(client.waitListening());

  TempFolder files;
  const std::string a = files.write("a.txt", "aaa");
  const std::string b = files.write("b b.txt", "bbbb");
  const std::string extra = files.write("extra.txt", "e");
  const TestCertificate browserCertificate = makeTestCertificate("localhost", nullptr, "IP:127.0.0.1,DNS:localhost");
  const std::string browserCert = files.write("browser-cert.pem", browserCertificate.certificatePem);
  const std::string browserKey = files.write("browser-key.pem", browserCertificate.keyPem);
  const std::uint16_t browserPort = freePort();

  PathServer pages;
  pages.setBody("/page.html", pageHtml(browserPort, extra));
  pages.setBody("/step", "");
  pages.setBody("/report", "");

  HostExtras extras;
  extras.apiPort = client.listenPort();
  extras.prepare = [](const std::string& folder) {
    const auto environment = AppEnvironment::create(fileops::FilePath(folder));
    std::filesystem::create_directories(environment->getCertFile().getParentPath());
    link_test::writeSealed(environment->getCertFile(), linkCertificate.certificatePem);
    link_test::writeSealed(environment->getKeyFile(), linkCertificate.keyPem);
  };
  extras.environment.push_back("TESSARIN_FILE_DIALOG_SCRIPT=" +
                               files.write("dialogs.json", R"({"showings": [{"steps": [{"select": [")" + a + R"(", ")" +
                                                               b + R"("]}, {"end": "ok"}]}]})"));
  extras.environment.push_back("TESSARIN_USER_HOST_SCRIPT=" +
                               files.write("host.json", R"({"dialogs": true, "injection": "no"})"));
  const std::string settings = "\"wsbrowser-setting\": {\"range\": 1, \"ports\": [" + std::to_string(browserPort) +
                               "], \"serviceurl\": \"127.0.0.1\"}, \"wsbrowser-allowed-origins\": [\"http://" +
                               pages.hostAndPort() + "\"], \"wsbrowser-cert-file\": \"" + browserCert +
                               "\", \"wsbrowser-key-file\": \"" + browserKey + "\"";
  HostProcess host({}, settings, extras);
  ASSERT_TRUE(pollUntil([&] { return received->count("begin_session") > 0; })) << host.logText();

  HeadlessChromium chromium;
  ASSERT_TRUE(chromium.open("http://" + pages.hostAndPort() + "/page.html", browserCertificate.certificatePem));

  // The dialog's choice reaches the page, and the host publishes it for the transfer checks.
  ASSERT_TRUE(pollUntil([&] { return pageReported(pages, "chosen="); }, std::chrono::seconds(90)))
      << chromium.output() << host.logText();
  EXPECT_TRUE(pageReported(pages, "chosen=" + a + "|" + b));
  // The page's reports are separate fetches, which may arrive in any order.
  EXPECT_TRUE(pollUntil([&] { return pageReported(pages, "\"resultCode\":\"ok\""); }));
  ASSERT_TRUE(pollUntil([&] { return journalled(host, "dialog", "published", 5); }));

  pages.setBody("/step", "upload");
  ASSERT_TRUE(pollUntil([&] { return received->count("create_transfer") == 1; }, std::chrono::seconds(60)))
      << host.logText();

  pages.setBody("/step", "extra");
  ASSERT_TRUE(pollUntil([&] { return pageReported(pages, "PropertyException-INJECTED_FILE_ENTRIES_FOUND"); },
                        std::chrono::seconds(60)))
      << host.logText();
  // The refused upload ends at once for the page, and never reaches the client.
  EXPECT_TRUE(pollUntil([&] { return pageReported(pages, "\"status\":\"FAILURE\""); }));
  EXPECT_EQ(received->count("create_transfer"), 1u);
  EXPECT_TRUE(journalled(host, "handleUserCommandRequest", "type", 2)) << "the user was asked about the file";

  chromium.stop();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
