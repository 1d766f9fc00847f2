// The stand-in services of the product on one machine: the portal's REST service, the update server
// and the analytics collection, each HTTPS for names under "portal.test" with a certificate of a
// test CA, on 127.0.0.1 at free ports, behind one CONNECT proxy that the desktop's proxy setting names,
// so that no name is ever resolved. Each keeps a journal; the program ends cleanly on SIGTERM, SIGINT
// or SIGHUP (exit 0).
//
//   StandInServices --make-ca DIR
//       makes the test CA (DIR/ca.pem, and DIR/ca-key.pem with mode 0600), prints {"ca":..., "key":...}
//       and exits: what the demo home's certificate stores trust.
//   StandInServices --ca DIR --journals DIR [--portal-script FILE] [--var NAME=VALUE]...
//                   [--watched FILE] [--updates DIR] [--update-host NAME] [--analytics-host NAME]
//       signs a fresh "*.portal.test" certificate with the CA of DIR and serves until a signal.
//
// Proxy: CONNECT to port 443 of "updates.portal.test" (--update-host) leads to the update stand-in,
// of "portals.portal.test" (--analytics-host) to the analytics sink, of any other name under
// "portal.test" (labels of letters, digits and hyphens) to the portal; every other target (other
// names, addresses, ports) and every other request gets 403. Journal "proxy.journal": the request
// line and " -> <service>" or " refused" ("CONNECT api.portal.test:443 HTTP/1.1 -> portal").
// Portal: answers by the script (PortalStandIn: host, method and target; unscripted requests 404
// "{}"). The script is a JSON array of {"host", "method", "target", "status" (default 200), "body" (a
// text, or JSON written compactly), "silent" (close without an answer)}; "${NAME}" in host, target and
// body becomes the --var of that name. Journal "portal.journal": "<METHOD> <host> <target> -> <status>
// <body>" with the request body (gzip bodies unpacked, secrets masked, cut at 4096 bytes).
// With --watched, the watched-folder calls are answered from their requests first (WatchedFolderPortal,
// its setup the JSON object of FILE); journal "watched.journal": per call one JSON object
// {"method","host","target","status","verdict","request","answer"} (bodies parsed, secrets masked).
// Update: UpdateStandIn over --updates ("update.journal"). Analytics: AnalyticsSink, every POST 200
// ("analytics.journal": "<METHOD> <path> <event>", secrets masked).
//
// Once listening it prints one JSON line on standard output:
//   {"service":"standins","pid":N,"domain":"portal.test","ca":".../ca.pem",
//    "proxy":{"port":P,"setting":"127.0.0.1:P","journal":...},
//    "portal":{"port":...,"journal":...}, "update":{"host":...,"port":...,"journal":...},
//    "analytics":{"host":...,"port":...,"url":"https://<host>/REST/v4.0/analytics","journal":...}}
// A bad command line or script prints its error on standard error and exits 2; a failure to start, 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "http/RestLogMask.h"
#include "tests/standin_services/UpdateStandIn.h"
#include "tests/standin_services/WatchedFolderPortal.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/Gunzip.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/JournalFile.h"
#include "tests/support/PortalStandIn.h"
#include "tests/support/StandInCommandLine.h"
#include "tests/support/TerminationSignal.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TunnelProxy.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = PortalStandIn::kDomain;
constexpr std::size_t kJournalBodyLimit = 4096;

struct Options {
  std::string makeCa;
  std::string ca;
  std::string journals;
  std::string portalScript;
  std::string watched;
  std::map<std::string, std::string> vars;
  std::string updates;
  std::string updateHost = "updates.portal.test";
  std::string analyticsHost = "portals.portal.test";
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (::chmod(temporary.c_str(), mode) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot place " + path);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name under the domain whose labels are 1 to 63 letters, digits or hyphens.
bool isPortalName(const std::string& host) {
  const std::string suffix = std::string(".") + kDomain;
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size() - suffix.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::string substituted(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string placeholder = "${" + name + "}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

void loadScript(PortalStandIn& portal, const Options& options) {
  if (options.portalScript.empty()) return;
  Json::Value script;
  std::string failure;
  if (!JsonValueHelper::parseText(readText(options.portalScript), script, false, failure) || !script.isArray())
    throw std::invalid_argument("the portal script " + options.portalScript + " is not a JSON array (" + failure + ")");
  for (const Json::Value& entry : script) {
    if (!entry.isObject() || !entry["host"].isString() || !entry["method"].isString() || !entry["target"].isString())
      throw std::invalid_argument("every portal script entry needs the texts \"host\", \"method\" and \"target\"");
    if (!entry.get("status", 200).isInt() || !entry.get("silent", false).isBool())
      throw std::invalid_argument("a portal script entry's \"status\" is a number and its \"silent\" true or false");
    PortalStandIn::Answer answer;
    answer.status = entry.get("status", 200).asInt();
    const Json::Value& body = entry["body"];
    std::string text = body.isString() ? body.asString() : body.isNull() ? std::string() : JsonValueHelper::compactText(body);
    if (!body.isString() && !text.empty()) text.pop_back();  // the writer's line feed
    answer.body = substituted(text, options.vars);
    answer.silent = entry.get("silent", false).asBool();
    portal.script(substituted(entry["host"].asString(), options.vars), entry["method"].asString(),
                  substituted(entry["target"].asString(), options.vars), answer);
  }
}

// The body of a request as it was meant: a gzip body unpacked (a description when it does not unpack).
std::string unpackedBody(const PortalStandIn::Exchange& exchange) {
  const auto encoding = exchange.headers.find("content-encoding");
  if (encoding == exchange.headers.end() || lower(encoding->second).find("gzip") == std::string::npos)
    return exchange.body;
  try {
    return gunzip(exchange.body);
  } catch (const std::exception&) {
    return "<gzip body that does not unpack, " + std::to_string(exchange.body.size()) + " bytes>";
  }
}

// The body of a request as a journal shows it.
std::string journalBody(const PortalStandIn::Exchange& exchange) {
  std::string body = rest::maskBody(unpackedBody(exchange));
  if (body.size() > kJournalBodyLimit) body = body.substr(0, kJournalBodyLimit) + "...";
  return body;
}

Options parse(int argc, char** argv) {
  Options options;
  for (const auto& [name, value] : optionPairs(argc, argv)) {
    if (name == "--make-ca") {
      options.makeCa = value;
    } else if (name == "--ca") {
      options.ca = value;
    } else if (name == "--journals") {
      options.journals = value;
    } else if (name == "--portal-script") {
      options.portalScript = value;
    } else if (name == "--watched") {
      options.watched = value;
    } else if (name == "--var") {
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) throw std::invalid_argument("--var wants NAME=VALUE: " + value);
      options.vars[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (name == "--updates") {
      options.updates = value;
    } else if (name == "--update-host") {
      options.updateHost = lower(value);
    } else if (name == "--analytics-host") {
      options.analyticsHost = lower(value);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (!options.makeCa.empty()) return options;
  if (options.ca.empty() || options.journals.empty()) throw std::invalid_argument("--ca DIR and --journals DIR are required");
  for (const std::string& host : {options.updateHost, options.analyticsHost})
    if (!isPortalName(host)) throw std::invalid_argument(host + " is not a name under " + kDomain);
  return options;
}

int makeCa(const std::string& folder) {
  fs::create_directories(folder);
  const TestCertificate ca = makeTestCertificate("Tessarin Stand-in Services Root", nullptr, "", true, 3650);
  const std::string certificate = (fs::path(folder) / "ca.pem").string();
  const std::string key = (fs::path(folder) / "ca-key.pem").string();
  writeText(key, ca.keyPem, 0600);
  writeText(certificate, ca.certificatePem, 0644);
  Json::Value made(Json::objectValue);
  made["ca"] = certificate;
  made["key"] = key;
  std::cout << JsonValueHelper::compactText(made) << std::flush;
  return 0;
}

Json::Value service(std::uint16_t port, const JournalFile& journal) {
  Json::Value entry(Json::objectValue);
  entry["port"] = port;
  entry["journal"] = journal.path();
  return entry;
}

int run(const Options& options) {
  TestCertificate ca;
  ca.certificatePem = readText((fs::path(options.ca) / "ca.pem").string());
  ca.keyPem = readText((fs::path(options.ca) / "ca-key.pem").string());
  const TestCertificate leaf = makeTestCertificate(std::string("*.") + kDomain, &ca,
                                                   std::string("DNS:*.") + kDomain + ",DNS:" + kDomain);
  const ServerTls tls{leaf.certificatePem, leaf.keyPem, ""};

  fs::create_directories(options.journals);
  const fs::path journals(options.journals);
  JournalFile proxyJournal((journals / "proxy.journal").string());
  JournalFile portalJournal((journals / "portal.journal").string());
  JournalFile updateJournal((journals / "update.journal").string());
  JournalFile analyticsJournal((journals / "analytics.journal").string());

  // Before the portal: its connections may ask them until it has ended.
  std::unique_ptr<WatchedFolderPortal> watched;
  std::unique_ptr<JournalFile> watchedJournal;
  PortalStandIn portal(tls);
  loadScript(portal, options);
  if (!options.watched.empty()) {
    Json::Value setup;
    std::string failure;
    if (!JsonValueHelper::parseText(readText(options.watched), setup, false, failure))
      throw std::invalid_argument("the watched-folder setup " + options.watched + " is not JSON (" + failure + ")");
    watched = std::make_unique<WatchedFolderPortal>(setup);
    watchedJournal = std::make_unique<JournalFile>((journals / "watched.journal").string());
    portal.respond([&](const PortalStandIn::Exchange& exchange, PortalStandIn::Answer& answer) {
      PortalStandIn::Exchange unpacked = exchange;
      unpacked.body = unpackedBody(exchange);
      const WatchedFolderPortal::Reply reply = watched->answer(unpacked);
      if (!reply.handled) return false;
      answer = reply.answer;
      Json::Value line(Json::objectValue);
      line["method"] = exchange.method;
      line["host"] = exchange.host;
      line["target"] = exchange.target;
      line["status"] = reply.answer.status;
      line["verdict"] = reply.verdict;
      for (const auto& [name, body] : {std::make_pair("request", journalBody(exchange)),
                                       std::make_pair("answer", rest::maskBody(reply.answer.body))}) {
        Json::Value parsed;
        line[name] = body.empty() ? Json::Value() : JsonValueHelper::parseText(body, parsed, false) ? parsed : Json::Value(body);
      }
      std::string text = JsonValueHelper::compactText(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      watchedJournal->write(text);
      return true;
    });
  }
  portal.observe([&portalJournal](const PortalStandIn::Exchange& exchange, const PortalStandIn::Answer& answer) {
    const std::string body = journalBody(exchange);
    portalJournal.write(exchange.method + " " + exchange.host + " " + exchange.target + " -> " +
                        (answer.silent ? std::string("no answer") : std::to_string(answer.status)) +
                        (body.empty() ? "" : " " + body));
  });
  AnalyticsSink analytics(tls);
  analytics.observe([&analyticsJournal](const std::string& line, const Json::Value& event) {
    std::istringstream words(line);
    std::string method, target;
    words >> method >> target;
    std::string text = JsonValueHelper::compactText(event);
    text.pop_back();
    analyticsJournal.write(method + " " + originForm(target) + " " + rest::maskBody(text));
  });
  UpdateStandIn update(options.updates, tls, updateJournal);

  const std::map<std::uint16_t, std::string> names = {
      {portal.serverPort(), "portal"}, {update.port(), "update"}, {analytics.server().port(), "analytics"}};
  TunnelProxy proxy(
      [&](const std::string& name, std::uint16_t port) -> std::uint16_t {
        const std::string host = lower(name);
        if (port != 443 || !isPortalName(host)) return 0;
        if (host == options.updateHost) return update.port();
        if (host == options.analyticsHost) return analytics.server().port();
        return portal.serverPort();
      },
      [&](const std::string& requestLine, std::uint16_t forwardedTo) {
        proxyJournal.write(requestLine + (forwardedTo == 0 ? " refused" : " -> " + names.at(forwardedTo)));
      },
      std::chrono::minutes(10));

  Json::Value ready(Json::objectValue);
  ready["service"] = "standins";
  ready["pid"] = static_cast<Json::Int>(::getpid());
  ready["domain"] = kDomain;
  ready["ca"] = (fs::path(options.ca) / "ca.pem").string();
  ready["proxy"] = service(proxy.port(), proxyJournal);
  ready["proxy"]["setting"] = "127.0.0.1:" + std::to_string(proxy.port());
  ready["portal"] = service(portal.serverPort(), portalJournal);
  ready["update"] = service(update.port(), updateJournal);
  ready["update"]["host"] = options.updateHost;
  ready["analytics"] = service(analytics.server().port(), analyticsJournal);
  ready["analytics"]["host"] = options.analyticsHost;
  ready["analytics"]["url"] = "https://" + options.analyticsHost + "/REST/v4.0/analytics";
  std::cout << JsonValueHelper::compactText(ready) << std::flush;

  const std::string stopped = "stopped by signal " + std::to_string(waitForTermination());
  for (JournalFile* journal : {&proxyJournal, &portalJournal, &updateJournal, &analyticsJournal})
    journal->write(stopped);
  if (watchedJournal) watchedJournal->write(stopped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  blockTermination();
  return runStandIn("StandInServices", [&] {
    const Options options = parse(argc, argv);
    return options.makeCa.empty() ? run(options) : makeCa(options.makeCa);
  });
}
