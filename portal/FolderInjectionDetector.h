#pragma once
// FolderInjectionDetector: checks that the destination folder of a download the page asks for is one
// the user allowed: a folder of the download-folder whitelist (PathWhitelistConfig: the user's choices
// in the folder dialog and the folders accepted when asked, kept across restarts), the user's Downloads
// folder ($HOME/Downloads, always allowed), or a folder below one of them.
//
// Comparison:
// - Both sides are in resolved form (FilePathOperations::resolvePath: absolute, '/' separators, "."
//   and ".." resolved, no trailing '/'), compared case-sensitively on whole path elements
//   (FilePathOperations::isSameOrInside): with /home/ann/Downloads allowed, /home/ann/Downloads/films
//   and /home/ann/Downloads/ pass, /home/ann/Downloads2 and /home/ann/downloads do not.
// - Resolution is lexical: a symbolic link below an allowed folder is not followed, so a link there
//   that points elsewhere counts as lying below the allowed folder.
// - Only single-line absolute folders are compared or approved (PathWhitelistConfig::isFolderAcceptable).
//   A destination text holding a line feed or a carriage return is never split into lines here.
//
// Fails closed: findInjectedEntries refuses a request whose content is not a JSON object, whose
// "com.tessarin.interactivetransfer.engine.destination_dir" is missing, not a text or empty, holds a
// line break or a NUL, is longer than the transfer reads whole (kLongestTransferPath bytes: it would
// cut the text silently, to another folder than the one compared), or is not absolute (InjectionCheck
// says which). findInjectedFiles reports every folder it cannot compare as it was given, never as
// allowed.
//
// The ring of BaseInjectionDetector stays empty: folder choices go to the whitelist instead.
//
// Threads: handleMessage runs on the notifier's delivery thread, the detections and the additions that
// follow the user's answers on the adapter's threads, the additions of the folder dialog's answer on
// the user interface's thread. One lock makes an addition (the whitelist update with its file write
// and the rebuild of the cached list) and the copying of the cached list mutually exclusive; the
// whitelist object is only used under it. A detection compares outside the lock, on its copy.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/FilePathOperations.h"
#include "portal/BaseInjectionDetector.h"

class AppEnvironment;
class PathWhitelistConfig;

class FolderInjectionDetector final : public BaseInjectionDetector {
 public:
  FolderInjectionDetector();
  ~FolderInjectionDetector() override;

  // Loads the whitelist file of the registered application folder (AppEnvironment::create,
  // AppEnvironment::getWhitelistFile), subscribes to "Folder selection result" and builds the cached
  // whitelist. Fails with std::out_of_range "invalid map<K, T> key" when no AppPathConfigurator or no
  // IEventNotifier is registered.
  void start() override;
  // The requested folders, in resolved form, that no whitelist entry covers, and the folders that
  // cannot be compared as given; ascending, once each. The originator plays no part.
  PathList findInjectedFiles(const std::string& originator, const PathSet& folders) override;
  // The check of the request's destination folder.
  InjectionCheck findInjectedEntries(const MessagingService::SessionMessage& request) override;
  // Approves every folder of a "Folder selection result" ("filelist", a JSON array text).
  void handleMessage(UserCommandMessage& message) override;

  // Adds `folder` (resolved first) to the whitelist and rebuilds the cached list; false, with an error
  // line and nothing changed, for an empty, relative or multi-line text, and before start.
  bool approveFolder(const std::string& folder);
  // A copy of the cached whitelist: the whitelist's folders, then the default folders, resolved.
  std::vector<std::string> getWhitelist() const;

  // The folders of `folders` that no entry of `whitelist` covers, in their order.
  static std::vector<std::string> removeWhitelisted(const std::vector<std::string>& folders,
                                                    const std::vector<std::string>& whitelist);

 private:
  // The whitelist's folders followed by the default folders, resolved. Under whitelistLock_.
  std::vector<std::string> buildWhitelist();
  std::string resolve(const std::string& folder);

  mutable std::mutex whitelistLock_;             // guards config_, environment_ and cachedWhitelist_
  std::shared_ptr<AppEnvironment> environment_;  // made by start
  std::shared_ptr<PathWhitelistConfig> config_;  // made by start
  std::vector<std::string> cachedWhitelist_;
  FilePathOperations pathOperations_;  // keeps no state: used on every thread
};
