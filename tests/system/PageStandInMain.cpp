// PageStandIn: the portal's web page for the whole-product run (scripts/system-run.sh), in headless
// Chromium. It serves the page on 127.0.0.1, which opens the browser websocket server of the user
// process, runs the session handshake (the first acknowledgement, the "session-active" event in the
// clear, the second acknowledgement with an AES-256-CBC key of its own), and then runs a script of
// steps: each sends one message (its content in the encrypted envelope once the session encrypts)
// and waits for the messages it names. Every message the page receives, decrypted, is reported.
//
//   PageStandIn --browser-url wss://HOST:PORT/ --trust CERT.pem --steps FILE --reports FILE
//               [--start-when FILE] [--gates DIR] [--screenshot PNG] [--limit SECONDS]
//
// It serves the page at once and prints {"port":N} as its first line: the page's origin
// "http://127.0.0.1:N" must be among the browser server's allowed origins. The browser opens the page
// once the file of --start-when exists (at once without it); the limit counts from then.
// CERT.pem: the browser server's certificate, trusted by its key. FILE (steps): a JSON array of
// {"label": text, "send": {"type", "context", "content"} (optional), "await": [{"context", "type"
// (optional), "status" (optional: the content's "status")}...] (optional), "limit": seconds (default
// 60)}: a step that sends waits for messages after its own, one that only waits also takes those since
// the step before it ended. A step with "gate": NAME first waits until a file NAME is in the folder of
// --gates (the run's signal to go on).
//
// Reports: one JSON line each, {"kind", "value"}, also printed on standard output as
// "page: <kind> <value>": "active" (the session-active message), "message" (a received message,
// content decrypted), "sealed" ("<type> <context>", just before the "message" of one whose content
// came in the encrypted envelope and opened with the page's key), "unreadable" (a frame that is not
// JSON), "undecryptable" (a message whose content is not an envelope the page's key opens), "step" (a
// step's label when it is done), "done", "failed" (why; also a websocket that closes before the
// script's end), "closed" (the websocket's close code), in the
// order the page made them. The screenshot is taken of a summary page of the reports once the script
// ends. Exit status 0 when the script ran to its end, 1 when it failed or the limit (default 300 s)
// passed, 2 for a bad command line. SIGTERM, SIGINT or SIGHUP end it early (exit 1), the browser with it.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "tests/support/PathServer.h"
#include "tests/userlib/browser/HeadlessChromium.h"
#include "tests/userlib/browser/PageReports.h"

namespace {

constexpr const char* kUsage =
    "usage: PageStandIn --browser-url wss://HOST:PORT/ --trust CERT.pem --steps FILE --reports FILE "
    "[--start-when FILE] [--gates DIR] [--screenshot PNG] [--limit SECONDS]\n";

// The page. CONFIG is replaced by {"browserUrl", "steps"}.
constexpr const char* kPage = R"PAGE(<!doctype html><html><head><meta charset="utf-8"><title>Page stand-in</title></head>
<body><h1>Page stand-in</h1><pre id="log"></pre><script>
const config = CONFIG;
const shown = document.getElementById('log');
let reported = Promise.resolve();
const report = (kind, value) => {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  shown.textContent += kind + ' ' + text + '\n';
  // One at a time, in the order they are made: a step's report never overtakes the report of the
  // message that ended it.
  reported = reported.catch(() => {}).then(() => fetch('/report?' + kind + '=' + encodeURIComponent(text)));
  return reported;
};
const base64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const unbase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const keyBytes = crypto.getRandomValues(new Uint8Array(32));
const sessionId = crypto.randomUUID();
const originator = 'page-' + crypto.randomUUID();
let key = null;
let encrypting = false;
async function seal(text) {
  if (!encrypting || text === '') return text;
  const iv = crypto.getRandomValues(new Uint8Array(16));
  const sealed = await crypto.subtle.encrypt({name: 'AES-CBC', iv}, key, new TextEncoder().encode(text));
  return '{"iv" : "' + base64(iv) + '", "cipherText": "' + base64(sealed) + '" }';
}
async function open(text) {
  if (!encrypting || text === '') return text;
  const envelope = JSON.parse(text);
  if (typeof envelope.iv !== 'string' || typeof envelope.cipherText !== 'string')
    throw new Error('not an encrypted envelope: ' + text.slice(0, 200));
  const plain = await crypto.subtle.decrypt({name: 'AES-CBC', iv: unbase64(envelope.iv)}, key,
                                            unbase64(envelope.cipherText));
  return new TextDecoder().decode(plain);
}
// Received messages, whole: parts joined by message id.
const parts = new Map();
const received = [];
let waiting = null;
function matches(message, wanted) {
  return message.context === wanted.context && (wanted.type === undefined || message.type === wanted.type) &&
         (wanted.status === undefined || (message.content instanceof Object && message.content.status === wanted.status));
}
async function onMessage(message) {
  let content = message.content;
  if ((message.totalparts || 1) > 1) {
    const held = parts.get(message.messageid) || [];
    held[(message.currentpart || 1) - 1] = content;
    parts.set(message.messageid, held);
    if (held.filter((part) => part !== undefined).length < message.totalparts) return;
    parts.delete(message.messageid);
    content = held.join('');
  }
  // Sealed: the content came in the encrypted envelope and decrypted with the page's key.
  let sealed = false;
  if (typeof content === 'string') {
    const text = await open(content);
    sealed = encrypting && content !== '';
    try { content = JSON.parse(text); } catch (error) { content = text; }
  }
  const whole = Object.assign({}, message, {content});
  delete whole.currentpart;
  delete whole.totalparts;
  received.push(whole);
  // Both queued at once, so that no other message's report comes between them.
  if (sealed) report('sealed', (whole.type || '') + ' ' + (whole.context || ''));
  await report('message', whole);
  if (waiting) waiting();
}
async function send(type, context, content) {
  const text = typeof content === 'string' ? content : JSON.stringify(content === undefined ? {} : content);
  ws.send(JSON.stringify({originator, messageid: crypto.randomUUID(), type, context,
                          content: await seal(text), currentpart: 1, totalparts: 1}));
}
// Waits until a message received from `from` on matches each of `wanted`; false after `limit` s.
function awaitAll(wanted, from, limit) {
  return new Promise((resolve) => {
    const check = () => {
      const rest = received.slice(from);
      if (wanted.every((w) => rest.some((m) => matches(m, w)))) { waiting = null; resolve(true); }
    };
    const timer = setTimeout(() => { waiting = null; resolve(false); }, limit * 1000);
    waiting = () => { check(); if (!waiting) clearTimeout(timer); };
    check();
    if (!waiting) clearTimeout(timer);
  });
}
// Polls the page's server until the gate of that name is open; false after `limit` s.
async function gateOpens(name, limit) {
  const end = Date.now() + limit * 1000;
  while (Date.now() < end) {
    const answer = await fetch('/gate/' + encodeURIComponent(name)).catch(() => null);
    if (answer && answer.ok) return true;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return false;
}
// A step that sends waits for what comes after its message; one that only waits also takes what came
// since the step before it ended.
async function runSteps() {
  let consumed = 0;
  for (const step of config.steps) {
    if (step.gate && !(await gateOpens(step.gate, step.limit || 60))) {
      finished = true;
      await report('failed', (step.label || '') + ': the gate ' + step.gate + ' never opened');
      return;
    }
    const from = step.send ? received.length : consumed;
    if (step.send) await send(step.send.type || 'request', step.send.context, step.send.content);
    if (step.await && !(await awaitAll(step.await, from, step.limit || 60))) {
      finished = true;
      await report('failed', (step.label || '') + ': waited for ' + JSON.stringify(step.await));
      return;
    }
    consumed = received.length;
    await report('step', step.label || '');
  }
  finished = true;
  await report('done', '');
}
let active = false;
let finished = false;
const ws = new WebSocket(config.browserUrl);
ws.onopen = () => ws.send(JSON.stringify({sessionid: sessionId, apiVersion: '1.6', provider: 'websocket',
                                           providerinfo: {maxsize: 500}}));
ws.onmessage = async (event) => {
  if (!active) {
    active = true;
    await report('active', event.data);
    key = await crypto.subtle.importKey('raw', keyBytes, 'AES-CBC', false, ['encrypt', 'decrypt']);
    ws.send(JSON.stringify({type: 'event', context: 'ackackack',
                            content: {provider: 'websocket', providerinfo: {maxsize: 500},
                                      encryptionInfo: {encryptionMode: ['AES-256-CBC'],
                                                       symmetricKey: base64(keyBytes)}}}));
    encrypting = true;
    // The session switches its stack to encryption as soon as it is made; give it that moment.
    setTimeout(runSteps, 1000);
    return;
  }
  let message;
  try { message = JSON.parse(event.data); } catch (error) { await report('unreadable', event.data); return; }
  try { await onMessage(message); } catch (error) { await report('undecryptable', String(error)); }
};
ws.onclose = async (event) => {
  await report('closed', String(event.code));
  if (!finished) await report('failed', 'the websocket closed with ' + event.code + ' before the script ended');
};
</script></body></html>
)PAGE";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string htmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

struct Options {
  std::string browserUrl, trust, steps, reports, startWhen, screenshot, gates;
  long limit = 300;
};

Options readOptions(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
    values[argv[i]] = argv[i + 1];
  }
  for (const auto& [name, value] : values) {
    if (name == "--browser-url") options.browserUrl = value;
    else if (name == "--start-when") options.startWhen = value;
    else if (name == "--gates") options.gates = value;
    else if (name == "--trust") options.trust = value;
    else if (name == "--steps") options.steps = value;
    else if (name == "--reports") options.reports = value;
    else if (name == "--screenshot") options.screenshot = value;
    else if (name == "--limit") options.limit = std::strtol(value.c_str(), nullptr, 10);
    else throw std::invalid_argument("unknown option " + name);
  }
  if (options.browserUrl.rfind("wss://", 0) != 0) throw std::invalid_argument("--browser-url needs a wss:// address");
  if (options.trust.empty() || options.steps.empty() || options.reports.empty())
    throw std::invalid_argument("--trust, --steps and --reports are required");
  if (options.limit < 1) throw std::invalid_argument("--limit needs a number of seconds");
  return options;
}

// SIGTERM, SIGINT or SIGHUP end the run early, the browser ended with it.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, requestStop);
  Options options;
  Json::Value steps;
  std::string trusted;
  try {
    options = readOptions(argc, argv);
    trusted = readFile(options.trust);
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string text = readFile(options.steps);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &steps, &errors) || !steps.isArray())
      throw std::invalid_argument(options.steps + " is not a JSON array of steps " + errors);
  } catch (const std::exception& error) {
    std::cerr << "PageStandIn: " << error.what() << "\n" << kUsage;
    return 2;
  }
  if (HeadlessChromium::program().empty()) {
    std::cerr << "PageStandIn: chromium is not installed (scripts/install-deps.sh installs it)\n";
    return 1;
  }

  PathServer pages;
  const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());
  Json::Value config;
  config["browserUrl"] = options.browserUrl;
  config["steps"] = steps;
  std::string page = kPage;
  page.replace(page.find("CONFIG"), 6, compact(config));
  pages.setBody("/", page);

  std::ofstream reports(options.reports, std::ios::trunc);
  std::cout << "{\"port\":" << pages.port() << "}\n" << std::flush;
  if (!options.startWhen.empty())
    while (::access(options.startWhen.c_str(), F_OK) != 0 && stopRequested == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (stopRequested != 0) return 1;
  HeadlessChromium chromium;
  if (!chromium.open(origin + "/", trusted)) {
    std::cerr << "PageStandIn: chromium could not start\n";
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> seen;
  std::set<std::string> opened;
  std::size_t read = 0;
  std::string outcome;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.limit);
  while (outcome.empty() && stopRequested == 0 && std::chrono::steady_clock::now() < end) {
    // A gate opens once a file of its name is in the gates folder.
    if (!options.gates.empty()) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(options.gates, error))
        if (opened.insert(entry.path().filename().string()).second)
          pages.setBody("/gate/" + entry.path().filename().string(), "open");
    }
    const std::vector<std::string> texts = pageReports(pages);
    for (; read < texts.size(); ++read) {
      const std::size_t equals = texts[read].find('=');
      const std::string kind = texts[read].substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : texts[read].substr(equals + 1);
      seen.emplace_back(kind, value);
      Json::Value line;
      line["kind"] = kind;
      line["value"] = value;
      reports << compact(line) << "\n" << std::flush;
      std::cout << "page: " << kind << " " << value << "\n" << std::flush;
      if (kind == "done" || kind == "failed") outcome = kind;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  chromium.stop();
  if (outcome.empty() && stopRequested != 0) return 1;
  if (outcome.empty()) std::cout << "page: failed the limit of " << options.limit << " s passed\n";

  if (!options.screenshot.empty()) {
    std::string summary = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Page stand-in</title>"
                          "<style>body{font:13px sans-serif}td{border-bottom:1px solid #ccc;padding:2px 6px;"
                          "vertical-align:top;word-break:break-all}</style></head><body><h2>Page stand-in: " +
                          htmlEscaped(outcome.empty() ? "limit passed" : outcome) + "</h2><table>";
    for (const auto& [kind, value] : seen)
      summary += "<tr><td>" + htmlEscaped(kind) + "</td><td>" + htmlEscaped(value.substr(0, 400)) + "</td></tr>";
    summary += "</table></body></html>";
    pages.setBody("/summary", summary);
    HeadlessChromium camera;
    if (camera.open(origin + "/summary", trusted,
                    {"--screenshot=" + options.screenshot, "--window-size=1200,900", "--hide-scrollbars"})) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!camera.exited() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      camera.stop();
    }
    if (::access(options.screenshot.c_str(), R_OK) != 0)
      std::cerr << "PageStandIn: no screenshot was written (" << camera.output() << ")\n";
  }
  return outcome == "done" ? 0 : 1;
}
