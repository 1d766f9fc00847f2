// The surface end to end: the stand-in host with the user library in an application folder of its own,
// the portal's page in headless Chromium on an established (encrypted) session with the library's
// browser server, and a stand-in of the transfer client on the local link. The page asks for files;
// the host's dialog (the script backend) chooses them, its reply reaches the page and its choice is
// published; the page's upload of exactly those files passes the injection check and reaches the
// transfer client; one file more is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/AppEnvironment.h"
#include "modules/Command.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/PathServer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TestCertificate.h"
#include "tests/userhost/HostProcess.h"
#include "tests/userlib/browser/HeadlessChromium.h"
#include "tests/userlib/browser/PageReports.h"

using userhost_test::HostExtras;
using userhost_test::HostProcess;
using userhost_test::parseLine;

namespace {

constexpr const char* kEngine = "com.tessarin.interactivetransfer.engine.";

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The page: the handshake with a key of its own (AES-256-CBC with WebCrypto, as the portal's page
// encrypts), then a file request, and once the test lets it go (GET /go) an upload of the chosen files
// and one of those files and `extra`. It reports what it receives to its own server ("/report?...").
std::string pageHtml(std::uint16_t websocketPort, const std::string& extra) {
  return R"(<!doctype html><html><body><script>
const report = (kind, value) => fetch('/report?' + kind + '=' + encodeURIComponent(value));
const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const raw = crypto.getRandomValues(new Uint8Array(32));
let key = null, ws = null, received = 0;
const waiting = {};
const next = (context) => new Promise((resolve) => { waiting[context] = resolve; });
async function seal(text) {
  const iv = crypto.getRandomValues(new Uint8Array(16));
  const cipher = await crypto.subtle.encrypt({name: 'AES-CBC', iv}, key, new TextEncoder().encode(text));
  return {iv: b64(iv), cipherText: b64(cipher)};
}
async function open(content) {
  const envelope = typeof content === 'string' ? JSON.parse(content) : content;
  const plain = await crypto.subtle.decrypt({name: 'AES-CBC', iv: unb64(envelope.iv)}, key, unb64(envelope.cipherText));
  return new TextDecoder().decode(plain);
}
async function send(context, content, messageid) {
  ws.send(JSON.stringify({type: 'request', context, originator: 'page-1', messageid, content: await seal(content)}));
}
const upload = (paths) => JSON.stringify({')" +
         std::string(kEngine) + R"(mode': 'SEND', ')" + kEngine + R"(files': paths.map((p) => p + '\n').join(''),
  ')" + kEngine + R"(destination_dir': '/', ')" + kEngine + R"(jsId': 'job-1'});
async function run() {
  const chosen = next('fileselect');
  await send('fileselect', '{}', 'm-1');
  const list = JSON.parse(await chosen);
  report('filelist', JSON.stringify(list));
  await fetch('/go');
  const paths = list.filelist.map((entry) => entry.path);
  const answered = next('upload');
  await send('upload', upload(paths), 'm-2');
  report('upload', await answered);
  const warned = next('cte_plugin_warn');
  await send('upload', upload(paths.concat([')" + extra + R"('])), 'm-3');
  report('warning', await warned);
}
function connect() {
  ws = new WebSocket('wss://127.0.0.1:)" + std::to_string(websocketPort) + R"(/');
  ws.onopen = () => ws.send(JSON.stringify({sessionid: 'page-session', apiVersion: '1.6', provider: 'websocket'}));
  ws.onmessage = async (event) => {
    const message = JSON.parse(event.data);
    if (received++ === 0) {
      report('active', message.context);
      key = await crypto.subtle.importKey('raw', raw, 'AES-CBC', false, ['encrypt', 'decrypt']);
      ws.send(JSON.stringify({type: 'event', context: 'ackackack', content: {provider: 'websocket',
          encryptionInfo: {encryptionMode: ['AES-256-CBC'], symmetricKey: b64(raw)}}}));
      run().catch((e) => report('failed', e));
      return;
    }
    const content = await open(message.content);
    if (waiting[message.context]) { waiting[message.context](content); delete waiting[message.context]; }
  };
  ws.onclose = () => { if (received === 0) setTimeout(connect, 200); };  // the server may not listen yet
}
connect();
</script></body></html>)";
}

// The transfer client's side: a session for "begin_session"; "create_transfer" answered "ok" with the
// transfer id "T1", "start_transfer" with "ok".
std::string clientAnswer(const std::string& text) {
  const Json::Value frame = parseLine(text);
  if (frame["cmd"] == "begin_session") return "{\"type\":\"session_event\",\"state\":\"begun\",\"_sid\":\"sid-e2e\"}\n";
  if (frame["cmd"] != "rmtcmd") return "";
  auto request = std::make_shared<CommandRequest>(frame["params"]["payload"].asString());
  CommandResponse response(request);
  response.setStatus("ok");
  Json::Value payload = parseLine(request->getPayload());
  if (request->getCommandName() == "create_transfer") payload["transferId"] = "T1";
  response.setPayload(compact(payload));
  Json::Value answer(Json::objectValue);
  answer["type"] = "rmtresp";
  answer["payload"] = response.toJson();
  return compact(answer) + "\n";
}

// The transfer documents of the "create_transfer" commands the client received.
std::vector<Json::Value> createdTransfers(const LinkTestServer& client) {
  std::vector<Json::Value> documents;
  for (const std::string& text : client.received()) {
    const Json::Value frame = parseLine(text);
    if (frame["cmd"] != "rmtcmd") continue;
    const CommandRequest request(frame["params"]["payload"].asString());
    if (request.getCommandName() == "create_transfer") documents.push_back(parseLine(request.getPayload()));
  }
  return documents;
}

bool journalHas(const HostProcess& host, const std::string& call, int type) {
  for (const Json::Value& line : host.journal())
    if (line["event"] == "callback" && line["call"] == call && line["type"] == type) return true;
  return false;
}

}  // namespace

TEST(PageEndToEnd, TheChosenFilesPassTheCheckAndOneMoreIsRefused) {
  if (HeadlessChromium::program().empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs Debian's chromium)";
  link_test::useTestInstallationKeys();
  TempFolder data;
  const std::vector<std::string> chosen = {data.write("a.txt", "alpha"), data.write("b b.txt", "beta")};
  const std::string extra = data.write("extra.txt", "not chosen");

  static const TestCertificate linkCertificate = makeTestCertificate("TessarinClient");
  LinkTestServer client({linkCertificate.certificatePem, linkCertificate.keyPem, linkCertificate.certificatePem}, 0,
                        clientAnswer);
  ASSERT_TRUE(client.waitListening());

  static const TestCertificate browserCertificate =
      makeTestCertificate("localhost", nullptr, "IP:127.0.0.1,DNS:localhost");
  std::uint16_t browserPort = 0;
  ::close(listenLoopback(1, browserPort));
  PathServer pages;
  pages.setBody("/page.html", pageHtml(browserPort, extra));
  pages.setBody("/go", "go");
  pages.hold("/go");

  Json::Value settings(Json::objectValue);
  settings["wsbrowser-setting"]["range"] = 1;
  settings["wsbrowser-setting"]["ports"].append(static_cast<int>(browserPort));
  settings["wsbrowser-setting"]["serviceurl"] = "127.0.0.1";
  settings["wsbrowser-allowed-origins"].append("http://" + pages.hostAndPort());
  settings["wsbrowser-cert-file"] = data.write("browser-cert.pem", browserCertificate.certificatePem);
  settings["wsbrowser-key-file"] = data.write("browser-key.pem", browserCertificate.keyPem);
  const std::string members = compact(settings);

  TempFolder scripts;
  HostExtras extras;
  extras.environment = {
      "TESSARIN_USER_HOST_SCRIPT=" + scripts.write("host.json", R"({"dialogs": true, "injection": "no"})"),
      "TESSARIN_FILE_DIALOG_SCRIPT=" +
          scripts.write("dialogs.json", R"({"showings": [{"steps": [{"select": [")" + chosen[0] + R"(", ")" +
                                            chosen[1] + R"("]}, {"end": "ok"}]}]})")};
  extras.apiPort = client.listenPort();
  extras.prepare = [](const std::string& folder) {
    const auto environment = AppEnvironment::create(fileops::FilePath(folder));
    std::filesystem::create_directories(environment->getCertFile().getParentPath());
    link_test::writeSealed(environment->getCertFile(), linkCertificate.certificatePem);
    link_test::writeSealed(environment->getKeyFile(), linkCertificate.keyPem);
  };
  HostProcess host({}, members.substr(1, members.size() - 2), extras);
  ASSERT_EQ(host.call("getState")["value"], 6) << "the host did not start";
  host.call("watch", "type", 5);  // after the adapter's detectors: delivered to the host once they have it

  HeadlessChromium chromium;
  ASSERT_TRUE(chromium.open("http://" + pages.hostAndPort() + "/page.html", browserCertificate.certificatePem));

  // The file request: the host's dialog, the reply on the page, the choice published.
  ASSERT_TRUE(pollUntil([&] { return !pageReportsOf(pages, "filelist").empty(); }, std::chrono::seconds(90)))
      << chromium.output() << host.logText();
  const Json::Value reply = parseLine(pageReportsOf(pages, "filelist").front());
  EXPECT_EQ(reply["resultCode"], "ok");
  ASSERT_EQ(reply["filelist"].size(), 2u) << reply;
  EXPECT_EQ(reply["filelist"][0]["path"], chosen[0]);
  EXPECT_EQ(reply["filelist"][1]["path"], chosen[1]);
  ASSERT_TRUE(pollUntil([&] { return journalHas(host, "handleUserCommandRequest", 5); }));
  pages.release("/go");

  // Exactly the chosen files: created in the transfer client.
  ASSERT_TRUE(pollUntil([&] { return !pageReportsOf(pages, "upload").empty(); }, std::chrono::seconds(60)))
      << chromium.output() << host.logText();
  EXPECT_EQ(parseLine(pageReportsOf(pages, "upload").front())["status"], "success");
  const std::vector<Json::Value> created = createdTransfers(client);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["transferConfig"][std::string(kEngine) + "files"], chosen[0] + "\n" + chosen[1] + "\n");
  EXPECT_EQ(created[0]["originator"], "page-1");
  EXPECT_EQ(created[0]["session"], "page-session");

  // One file more: the user is asked (the host's script says no), the page warned, nothing created.
  ASSERT_TRUE(pollUntil([&] { return !pageReportsOf(pages, "warning").empty(); }, std::chrono::seconds(60)))
      << chromium.output() << host.logText();
  const Json::Value warning = parseLine(pageReportsOf(pages, "warning").front());
  EXPECT_EQ(warning["errorCode"], "PropertyException-INJECTED_FILE_ENTRIES_FOUND") << warning;
  // The host journals the prompt once its callback has answered, so the page's warning may come first.
  EXPECT_TRUE(pollUntil([&] { return journalHas(host, "handleUserCommandRequest", 2); }));
  EXPECT_EQ(createdTransfers(client).size(), 1u);
  EXPECT_TRUE(pageReportsOf(pages, "failed").empty()) << pageReportsOf(pages, "failed").front();

  chromium.stop();
  EXPECT_EQ(host.call("quit")["event"], "answer");
  EXPECT_EQ(host.wait(), 0);
}
