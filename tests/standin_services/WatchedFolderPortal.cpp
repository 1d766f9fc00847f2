/*
 * Plays the portal's side of watched-folder transfers in memory, from subscriptions fixed by the
 * setup. answer() routes by host to the api calls, which describe the session and a subscription,
 * or to the portal calls, which issue packages and follow their transfers. A client first gets a
 * package id, then a transfer id for it, and reports status, statistics and files under both. File
 * contents do not pass through here: a package answer names the transfer server and its
 * credentials. Which files a download still offers depends on the statuses reported earlier.
 */
#include "tests/standin_services/WatchedFolderPortal.h"

#include <stdexcept>

#include "config/JsonValueHelper.h"

namespace {

const std::string kEngine = "com.tessarin.interactivetransfer.engine.";
const std::string kApi = "/REST/v4.0/";

// A missing member reads as null and fails like one of the wrong type. A null `object` has no
// members, so a setup without "transfer" is reported here as lacking "url".
std::string text(const Json::Value& object, const char* name) {
  const Json::Value& member = object[name];
  if (!member.isString()) throw std::invalid_argument(std::string("the watched-folder setup lacks the text \"") + name + "\"");
  return member.asString();
}

std::string compact(const Json::Value& value) {
  std::string written = JsonValueHelper::compactText(value);
  if (!written.empty() && written.back() == '\n') written.pop_back();
  return written;
}

// Setting `handled` makes the caller use this answer and journal its verdict. Refusals are built
// here as well, so a refused call counts as handled too.
WatchedFolderPortal::Reply reply(int status, const Json::Value& body, std::string verdict = "ok") {
  WatchedFolderPortal::Reply made;
  made.handled = true;
  made.answer.status = status;
  made.answer.body = compact(body);
  made.verdict = std::move(verdict);
  return made;
}

// The verdict goes out as "resultCode" and into the reply, so that the client and the journal see
// the same reason.
WatchedFolderPortal::Reply refused(int status, const std::string& verdict) {
  Json::Value body(Json::objectValue);
  body["result"] = "FAILURE";
  body["resultCode"] = verdict;
  return reply(status, body, verdict);
}

Json::Value success() {
  Json::Value body(Json::objectValue);
  body["result"] = "SUCCESS";
  return body;
}

// Empty segments are kept: "package//transfer" becomes "package", "", "transfer". packageCall
// needs this to tell an empty id from an unknown one.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    segments.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return segments;
    at = slash + 1;
  }
}

std::string joinedByLines(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : "\n") + name;
  return joined;
}

}  // namespace

// Wrong or missing texts throw here, before any call is answered, so the later code reads
// subscriptions and transfer settings without checking them again.
WatchedFolderPortal::WatchedFolderPortal(const Json::Value& setup) {
  if (!setup.isObject()) throw std::invalid_argument("the watched-folder setup is not a JSON object");
  email_ = text(setup, "email");
  portal_ = text(setup, "portal");
  transfer_ = setup["transfer"];
  // The settings stay JSON and are copied as they are into each package answer; this loop just
  // proves that the four texts exist.
  for (const char* name : {"url", "user", "password", "ca"}) text(transfer_, name);
  const Json::Value& subscriptions = setup["subscriptions"];
  if (!subscriptions.isObject()) throw std::invalid_argument("the watched-folder setup lacks \"subscriptions\"");
  for (const std::string& id : subscriptions.getMemberNames()) {
    const Json::Value& entry = subscriptions[id];
    Subscription subscription;
    subscription.id = id;
    subscription.direction = text(entry, "direction");
    subscription.folder = text(entry, "folder");
    subscription.portalFolder = text(entry, "portalFolder");
    subscription.frequency = entry.get("frequency", 300).asInt();
    if (subscription.direction == "UPLOAD") {
      subscription.destination = text(entry, "destination");
    } else if (subscription.direction == "DOWNLOAD") {
      // A missing "offer" iterates as empty, which gives a valid subscription whose download calls
      // find nothing left.
      for (const Json::Value& file : entry["offer"]) subscription.offer.push_back(file.asString());
    } else {
      throw std::invalid_argument("a subscription's direction is UPLOAD or DOWNLOAD: " + subscription.direction);
    }
    subscriptions_[id] = subscription;
  }
}

WatchedFolderPortal::Reply WatchedFolderPortal::answer(const PortalStandIn::Exchange& exchange) {
  const std::string path = exchange.target.substr(0, exchange.target.find('?'));
  // Held for the whole call: the methods below read and change the package counter, the issued
  // packages and the file sets without locking, and connections may ask at the same time.
  std::lock_guard<std::mutex> lock(mutex_);
  if (exchange.host == std::string("api.") + PortalStandIn::kDomain) return apiCall(exchange, path);
  if (exchange.host == portal_ + "." + PortalStandIn::kDomain) return portalCall(exchange, path);
  return Reply();
}

// A call that matches nothing here returns a default Reply, leaving it to the caller, whereas
// portalCall refuses what it does not know.
WatchedFolderPortal::Reply WatchedFolderPortal::apiCall(const PortalStandIn::Exchange& exchange,
                                                        const std::string& path) {
  if (exchange.method == "GET" && path == kApi + "session/refresh") {
    Json::Value body(Json::objectValue);
    body["emailAddress"] = email_;
    return reply(200, body);
  }
  if (exchange.method == "DELETE" && path == kApi + "auth/session") return reply(200, Json::Value(Json::objectValue));
  const std::string config = kApi + "app/config/";
  if (exchange.method == "GET" && path.compare(0, config.size(), config) == 0) {
    // Everything after the prefix is taken as the subscription id, so a further slash makes the id
    // unknown.
    const auto found = subscriptions_.find(path.substr(config.size()));
    if (found == subscriptions_.end()) return refused(404, "unknown subscription");
    const Subscription& subscription = found->second;
    Json::Value body(Json::objectValue);
    body["portalID"] = "P-1";
    body["portalUrl"] = portal_;
    body["folder"] = subscription.folder;
    body["portalFolder"] = subscription.portalFolder;
    body["memberFolderPath"] = "/members/demo";
    body["transferDirection"] = subscription.direction;
    body["transferFrequency"] = subscription.frequency;
    return reply(200, body);
  }
  return Reply();
}

// Answers every call to the portal's host itself, with a refusal if need be, so a client's wrong
// path shows up as a verdict in the journal.
WatchedFolderPortal::Reply WatchedFolderPortal::portalCall(const PortalStandIn::Exchange& exchange,
                                                           const std::string& path) {
  // For a portal named "demo" this is "/REST/v4.0/portal/demo/"; what follows it is split into
  // segments.
  const std::string own = kApi + "portal/" + portal_ + "/";
  if (path.compare(0, own.size(), own) != 0) return refused(404, "not this portal's path");
  Json::Value body;
  // An empty body is allowed and leaves `body` null, from which get() returns its defaults.
  if (!exchange.body.empty() && !JsonValueHelper::parseText(exchange.body, body, false))
    return refused(400, "a body that is not JSON");
  const std::vector<std::string> segments = segmentsOf(path.substr(own.size()));
  // Has to come before the general "package" case below, since packageCall refuses fewer than
  // three segments.
  if (exchange.method == "POST" && segments == std::vector<std::string>{"package"}) return newPackage(body);
  if (exchange.method == "POST" && segments == std::vector<std::string>{"share", "download"}) return download(body);
  if (!segments.empty() && segments[0] == "package") return packageCall(exchange, segments, body);
  return refused(404, "not a portal call");
}

// The direction is part of the match, so an upload and a download subscription can share a portal
// folder. The pointer refers into the subscriptions, which are filled in the constructor, and
// stays valid for the call.
const WatchedFolderPortal::Subscription* WatchedFolderPortal::byPortalFolder(const std::string& direction,
                                                                             const std::string& portalFolder) const {
  for (const auto& [id, subscription] : subscriptions_)
    if (subscription.direction == direction && subscription.portalFolder == portalFolder) return &subscription;
  return nullptr;
}

// Builds the answer shared by uploads and downloads. The mode is seen from the client: it sends
// for an upload and receives for a download. Just uploads get a destination, because the setup is
// read for one with that direction alone.
Json::Value WatchedFolderPortal::packageAnswer(const std::string& id, const Package& package,
                                               const Subscription& subscription) const {
  Json::Value engine(Json::objectValue);
  engine[kEngine + "mode"] = package.download ? "RECEIVE" : "SEND";
  engine[kEngine + "url_list"] = transfer_["url"];
  engine[kEngine + "user"] = transfer_["user"];
  engine[kEngine + "password"] = transfer_["password"];
  engine[kEngine + "ca_certificate"] = transfer_["ca"];
  engine[kEngine + "files"] = joinedByLines(package.files);
  if (!package.download) engine[kEngine + "destination_dir"] = subscription.destination;
  Json::Value body = success();
  body["packageId"] = id;
  body["files"] = Json::Value(Json::arrayValue);
  // Names and ids are parallel lists; both callers add one id per name, in the same order, before
  // they call this.
  for (std::size_t i = 0; i < package.files.size(); ++i) {
    Json::Value file(Json::objectValue);
    file["fileId"] = package.fileIds[i];
    file["fileName"] = package.files[i];
    body["files"].append(file);
  }
  body["transferConfig"] = engine;
  return body;
}

// Issues an upload package for the files the client names. The first package, with two files,
// becomes "pkg-1" with the file ids "pkg-1-f1" and "pkg-1-f2".
WatchedFolderPortal::Reply WatchedFolderPortal::newPackage(const Json::Value& body) {
  const Subscription* subscription = byPortalFolder("UPLOAD", body.get("portalFolder", "").asString());
  if (subscription == nullptr) return refused(404, "no upload subscription of that portal folder");
  const Json::Value& files = body["files"];
  if (!files.isArray() || files.empty()) return refused(400, "no file named");
  Package package;
  package.subscription = subscription->id;
  // The number is taken before the names are checked, so a request refused for an empty name
  // leaves a gap in the numbering but no issued package.
  const std::string id = "pkg-" + std::to_string(++packages_);
  for (const Json::Value& file : files) {
    const std::string name = file.get("fileName", "").asString();
    if (name.empty()) return refused(400, "an empty file name");
    package.files.push_back(name);
    package.fileIds.push_back(id + "-f" + std::to_string(package.fileIds.size() + 1));
  }
  issued_[id] = package;
  return reply(200, packageAnswer(id, package, *subscription));
}

// Hands out the offered files that are neither in an open package nor completed. With an offer of
// a and b, the first call gives both and a second gets 404; after "ERROR" or "CANCELLED" both are
// offered again, after "COMPLETED" neither is. The two sets hold bare file names, shared by the
// download subscriptions.
WatchedFolderPortal::Reply WatchedFolderPortal::download(const Json::Value& body) {
  const Subscription* subscription = byPortalFolder("DOWNLOAD", body.get("portalFolder", "").asString());
  if (subscription == nullptr) return refused(404, "no download subscription of that portal folder");
  Package package;
  package.subscription = subscription->id;
  package.download = true;
  for (const std::string& file : subscription->offer)
    if (!given_.count(file) && !done_.count(file)) package.files.push_back(file);
  // Tested before a number is taken, so polling with nothing to fetch does not advance the package
  // ids.
  if (package.files.empty()) return refused(404, "nothing left to download");
  const std::string id = "pkg-" + std::to_string(++packages_);
  for (const std::string& file : package.files) {
    given_.insert(file);
    package.fileIds.push_back(id + "-f" + std::to_string(package.fileIds.size() + 1));
  }
  issued_[id] = package;
  return reply(200, packageAnswer(id, package, *subscription));
}

// Handles the paths package/ID/transfer, then /TRANSFER, then /stat or /file/FILE. Ids are checked
// from left to right, so the verdict names the first one that is wrong.
WatchedFolderPortal::Reply WatchedFolderPortal::packageCall(const PortalStandIn::Exchange& exchange,
                                                            const std::vector<std::string>& segments,
                                                            const Json::Value& body) {
  if (segments.size() < 3 || segments[2] != "transfer") return refused(404, "not a portal call");
  if (segments[1].empty()) return refused(404, "empty package id");
  const auto found = issued_.find(segments[1]);
  if (found == issued_.end()) return refused(404, "unknown package id");
  Package& package = found->second;
  if (segments.size() == 3) {
    if (exchange.method != "POST") return refused(404, "not a portal call");
    // Transfers are added and not removed, so counting them gives a fresh id: "pkg-1-t1", then
    // "pkg-1-t2" when the same package is started again.
    const std::string transfer = segments[1] + "-t" + std::to_string(package.transfers.size() + 1);
    package.transfers.insert(transfer);
    Json::Value answer = success();
    answer["transferId"] = transfer;
    return reply(200, answer);
  }
  if (segments[3].empty()) return refused(404, "empty transfer id");
  if (!package.transfers.count(segments[3])) return refused(404, "unknown transfer id");
  if (segments.size() == 4 && exchange.method == "PUT") {
    const std::string status = body.get("status", "").asString();
    if (status == "COMPLETED") {
      std::vector<std::string> listed;
      for (const Json::Value& id : body["completedFileIds"]) listed.push_back(id.asString());
      // The lists must agree in order as well as content: "pkg-1-f2" before "pkg-1-f1" is refused.
      // A refusal returns before the sets change, so the files of a download stay given out.
      if (listed != package.fileIds) return refused(400, "completion does not list the package's file ids");
    }
    // A final status releases the files of a download, and completion also bars them from later
    // offers. Any other status is acknowledged without a change, as is every accepted status of an
    // upload.
    if (package.download && (status == "COMPLETED" || status == "ERROR" || status == "CANCELLED")) {
      for (const std::string& file : package.files) {
        given_.erase(file);
        if (status == "COMPLETED") done_.insert(file);
      }
    }
    return reply(200, success());
  }
  if (segments.size() == 5 && segments[4] == "stat" && exchange.method == "POST") return reply(200, success());
  if (segments.size() == 6 && segments[4] == "file" && exchange.method == "PUT") {
    if (segments[5].empty()) return refused(404, "empty file id");
    // Just this package's ids count, so a file id issued with another package is refused as
    // unknown.
    for (const std::string& id : package.fileIds)
      if (id == segments[5]) return reply(200, success());
    return refused(404, "unknown file id");
  }
  return refused(404, "not a portal call");
}
