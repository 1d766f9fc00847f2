#pragma once
// The portal's side of watched-folder delivery, for the product on one machine: every answer is derived
// from the request it answers, so that what the product named, and only that, is what it is told
// to move, and every id it sends back is checked against the ids it was given.
//
// The setup (a JSON object, --watched FILE of the stand-in services):
//   {"email": "...", "portal": "acme",
//    "transfer": {"url": "cvtcp://localhost:P", "user": "...", "password": "...", "ca": "<PEM>"},
//    "subscriptions": {"<auto-delivery id>": {"direction": "UPLOAD"|"DOWNLOAD", "folder": "<local>",
//        "portalFolder": "/...", "frequency": N, "destination": "<server folder of an upload>",
//        "offer": ["<server path of a file a download fetches>", ...]}, ...}}
//
// Answers (host api.<domain> or <portal>.<domain>; P = "/REST/v4.0/portal/<portal>"):
//   GET  /REST/v4.0/session/refresh           {"emailAddress"}
//   GET  /REST/v4.0/app/config/<id>           the subscription's configuration; 404 for an unknown id
//   DELETE /REST/v4.0/auth/session            {}
//   POST P/package                            a new package "pkg-<n>" of the files the body names
//                                             ("files"[].fileName, none empty, at least one), each
//                                             with an id "<pkg>-f<i>", and the transfer settings
//                                             (SEND, those files one per line, the destination of the
//                                             upload subscription of the body's "portalFolder"); 400
//                                             when no file or an empty name is named
//   POST P/share/download                     for the download subscription of the body's
//                                             "portalFolder": its offered files not yet given, as a
//                                             new package (RECEIVE); 404 when nothing is left to give
//   POST P/package/<pkg>/transfer?...         a new transfer id "<pkg>-t<n>" of a known package
//   PUT  P/package/<pkg>/transfer/<t>         the transfer's status; COMPLETED must list exactly the
//                                             package's file ids ("completedFileIds"), else 400
//   PUT  P/package/<pkg>/transfer/<t>/file/<f>   progress of a file of that package
//   POST P/package/<pkg>/transfer/<t>/stat    the transfer's statistics
// An unknown or empty package, transfer or file id is answered 404. A package whose transfer ends in
// ERROR or CANCELLED gives its offered files again; COMPLETED ends them.
// Each answer carries a verdict: "ok", or why it was refused ("unknown file id", "empty file id", ...),
// which the stand-in's journal keeps beside the request and the answer.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/support/PortalStandIn.h"

class WatchedFolderPortal {
 public:
  struct Reply {
    bool handled = false;  // a request of another host or path is left to the script
    PortalStandIn::Answer answer;
    std::string verdict;
  };

  // Throws std::invalid_argument for a setup that lacks a member named above.
  explicit WatchedFolderPortal(const Json::Value& setup);

  Reply answer(const PortalStandIn::Exchange& exchange);

 private:
  struct Subscription {
    std::string id, direction, folder, portalFolder, destination;
    int frequency = 300;
    std::vector<std::string> offer;
  };
  struct Package {
    std::string subscription;
    std::vector<std::string> files;     // the server paths (download) or local names (upload)
    std::vector<std::string> fileIds;
    std::set<std::string> transfers;
    bool download = false;
  };

  Reply apiCall(const PortalStandIn::Exchange& exchange, const std::string& path);
  Reply portalCall(const PortalStandIn::Exchange& exchange, const std::string& path);
  Reply newPackage(const Json::Value& body);
  Reply download(const Json::Value& body);
  Reply packageCall(const PortalStandIn::Exchange& exchange, const std::vector<std::string>& segments,
                    const Json::Value& body);
  const Subscription* byPortalFolder(const std::string& direction, const std::string& portalFolder) const;
  Json::Value packageAnswer(const std::string& id, const Package& package, const Subscription& subscription) const;

  std::string email_, portal_;
  Json::Value transfer_;
  std::map<std::string, Subscription> subscriptions_;

  std::mutex mutex_;
  int packages_ = 0;
  std::map<std::string, Package> issued_;
  std::set<std::string> given_;   // offered files in a package not yet ended
  std::set<std::string> done_;    // offered files whose package completed
};
