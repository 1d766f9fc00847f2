/*
 * Serves files from one folder over HTTPS, one request after another on each connection. serve()
 * reads a request, lets answer() turn its method and target into a status and body, writes the
 * journal line and sends the reply; it ends when a request comes back empty or a send fails.
 * answer() changes no member, so the journal is the shared object that connections write to.
 */
#include "tests/standin_services/UpdateStandIn.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "tests/standin_services/NoUpdateInfo.h"
#include "tests/support/HttpExchange.h"

namespace {

namespace fs = std::filesystem;

// Names are compared in lower case, so `name` has to be passed in lower case. The first getline
// drops the request line, the first matching header wins, and a missing one gives an empty string.
std::string headerOf(const std::string& request, const std::string& name) {
  std::istringstream head(request.substr(0, request.find("\r\n\r\n")));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != name) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // getline splits at the line feed and leaves the carriage return on each header line but the
    // last, whose own was cut off with the blank line.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
  }
  return std::string();
}

// The relative path of a target, or empty when a component is empty, "." or "..".
std::string relativePath(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path.size() < 2 || path[0] != '/') return std::string();
  std::string relative = path.substr(1);
  std::istringstream parts(relative);
  for (std::string part; std::getline(parts, part, '/');)
    if (part.empty() || part == "." || part == "..") return std::string();
  // getline yields no empty part after a final slash, so the loop lets "a/" through and this test
  // has to catch it.
  if (relative.back() == '/') return std::string();
  return relative;
}

}  // namespace

UpdateStandIn::UpdateStandIn(std::string folder, const ServerTls& tls, JournalFile& journal)
    : folder_(std::move(folder)), journal_(journal) {
  server_ = std::make_unique<LoopbackServer>([this](LoopbackConnection& connection) { serve(connection); }, tls);
}

UpdateStandIn::~UpdateStandIn() { server_->stop(); }

UpdateStandIn::Answer UpdateStandIn::answer(const std::string& method, const std::string& target) const {
  if (method != "GET" && method != "HEAD") return {405, ""};
  const std::string relative = relativePath(target);
  if (folder_.empty() || relative.empty()) return {404, ""};
  std::error_code error;
  const fs::path base = fs::canonical(folder_, error);
  if (error) return {404, ""};
  // canonical() follows links and fails when the path does not exist. A dangling link fails with
  // the same error as an absent file, which is why the next test also asks symlink_status, which
  // does not follow the link.
  const fs::path file = fs::canonical(base / relative, error);
  // No information file of the run's own: the answer that there is no update, as a server without one
  // to offer gives it.
  if (error == std::errc::no_such_file_or_directory && relative == standin::kUpdateInfoPath &&
      !fs::is_symlink(fs::symlink_status(base / relative)))
    return {200, standin::kNoUpdateInfo};
  if (error || !fs::is_regular_file(file, error)) return {404, ""};
  const std::string text = file.string();
  // The added slash keeps a sibling out: with base "/srv/up", the file "/srv/up2/x" shares the
  // text but not the slash.
  if (text.compare(0, base.string().size() + 1, base.string() + "/") != 0) return {404, ""};
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return {404, ""};
  return {200, std::move(body)};
}

void UpdateStandIn::serve(LoopbackConnection& connection) {
  for (;;) {
    const std::string request = connection.readRequest();
    if (request.empty()) return;
    connection.forgetConsumed();
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    target = originForm(target);
    const Answer found = answer(method, target);
    std::string host = headerOf(request, "host");
    host = host.substr(0, host.find(':'));
    journal_.write(method + " " + host + " " + target + " -> " + std::to_string(found.status) + " (" +
                   std::to_string(found.body.size()) + " bytes)");
    std::string reply = httpAnswer(found.status, found.body);
    // Cuts the body off again, which relies on httpAnswer putting it last; the head stays the one
    // a GET would get.
    if (method == "HEAD") reply.resize(reply.size() - found.body.size());
    if (!connection.send(reply)) return;
  }
}
