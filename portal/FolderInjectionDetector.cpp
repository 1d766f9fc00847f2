/*
 * Checks a requested destination folder against a list of allowed folders held in resolved form.
 * start loads the stored paths, adds the defaults and caches the result; approveFolder, called for
 * each folder of a selection message, adds a path and rebuilds that cache. A request passes
 * through findInjectedEntries, which refuses unusable text, then findInjectedFiles, which resolves
 * the folder and lets removeWhitelisted drop it when a cached entry covers it. Whatever is left
 * over becomes the list shown as not allowed.
 */
#include "portal/FolderInjectionDetector.h"

#include <set>

#include "common/AppEnvironment.h"
#include "logging/LogText.h"
#include "platform/JsonStorableText.h"
#include "portal/FileListParser.h"
#include "portal/PathWhitelistConfig.h"
#include "portal/StringVectorDeserializer.h"

namespace {

// Folders in log lines come from the page or the whitelist file: escaped.
std::string quoted(const std::string& text) { return "\"" + logger::escaped(text) + "\""; }

}  // namespace

FolderInjectionDetector::FolderInjectionDetector() : BaseInjectionDetector(0, "FolderInjectionDetector") {}

// The call stands in this body because the members handleMessage works on are destroyed right
// after it, before the base destructor runs.
FolderInjectionDetector::~FolderInjectionDetector() { stopIfNotifierAlive(); }

void FolderInjectionDetector::start() {
  {
    std::lock_guard<std::mutex> lock(whitelistLock_);
    // A repeated start keeps the loaded configuration and goes straight to the subscription.
    if (!config_) {
      environment_ = AppEnvironment::create();
      config_ = std::make_shared<PathWhitelistConfig>(environment_->getWhitelistFile());
      config_->load();
      cachedWhitelist_ = buildWhitelist();
    }
  }
  // Subscribing comes last, so a delivered choice finds config_ set, and outside the lock, which
  // approveFolder takes for itself.
  subscribe(FOLDER_SELECTION_RESULT);
}

std::string FolderInjectionDetector::resolve(const std::string& folder) {
  return pathOperations_.resolvePath(fileops::FilePath(folder));
}

// Takes no lock itself: both callers already hold whitelistLock_, and a std::mutex must not be
// locked twice by one thread.
std::vector<std::string> FolderInjectionDetector::buildWhitelist() {
  std::vector<std::string> folders = config_->getPaths();
  for (std::string& folder : environment_->getDefaultWhitelist()) folders.push_back(std::move(folder));
  std::vector<std::string> whitelist;
  whitelist.reserve(folders.size());
  for (const std::string& folder : folders) {
    if (!PathWhitelistConfig::isFolderAcceptable(folder)) {
      if (log()->is_enabled(logger::error))
        log()->error("Default folder ", quoted(platform::printableText(folder)), " is not an absolute path; left out");
      continue;
    }
    whitelist.push_back(resolve(folder));
    if (log()->is_enabled(logger::trace)) log()->trace("Adding path to whitelist: ", logger::escaped(whitelist.back()));
  }
  return whitelist;
}

std::vector<std::string> FolderInjectionDetector::getWhitelist() const {
  std::lock_guard<std::mutex> lock(whitelistLock_);
  return cachedWhitelist_;
}

bool FolderInjectionDetector::approveFolder(const std::string& folder) {
  // Only an acceptable text is resolved: resolving would make a relative one absolute. addPath
  // refuses the others with its error line.
  const std::string resolved = PathWhitelistConfig::isFolderAcceptable(folder) ? resolve(folder) : folder;
  // The folder was resolved before this point, so the lock covers only the use of config_ and the
  // cache.
  std::lock_guard<std::mutex> lock(whitelistLock_);
  if (!config_) {
    if (log()->is_enabled(logger::error)) log()->error("Folder not approved: the detector has not been started");
    return false;
  }
  // The path must be in config_ before the rebuild, which reads the paths back from there. When it
  // is refused, the cached list stays as it was.
  if (!config_->addPath(resolved)) return false;
  cachedWhitelist_ = buildWhitelist();
  return true;
}

void FolderInjectionDetector::handleMessage(UserCommandMessage& message) {
  const std::string list = message.getValue(UserCommandKeys::FILE_LIST_KEY);
  if (log()->is_enabled(logger::debug)) {
    log()->debug("handling message: ", message.getUserCmdTypeAsString());
    log()->debug("content: ", logger::escaped(list));
  }
  // Each folder is approved on its own, so a refused one does not keep the later ones from being
  // added.
  for (const std::string& folder : StringVectorDeserializer::getVector(list)) approveFolder(folder);
}

BaseInjectionDetector::PathList FolderInjectionDetector::findInjectedFiles(const std::string&,
                                                                           const PathSet& folders) {
  std::set<std::string> reported;  // ascending, once each
  std::set<std::string> candidates;
  for (const std::string& folder : folders) {
    // The length is measured on the text as given, not on its resolved form, which can be shorter
    // once "." and ".." are gone.
    if (log()->is_enabled(logger::trace)) log()->trace("detecting injection: ", platform::printableText(folder));
    // The transfer would cut a longer text to its first bytes, another folder than the one compared.
    if (!PathWhitelistConfig::isFolderAcceptable(folder) || folder.size() > kLongestTransferPath) {
      reported.insert(folder);
      continue;
    }
    const std::string resolved = resolve(folder);
    if (pathOperations_.hasRelativeItems(folder) && log()->is_enabled(logger::info))
      log()->info("comparing destination folder path ", quoted(folder),
                  " which contains relative items. Expanding to ", quoted(resolved));
    // Different spellings of one folder meet here: "/d/a/" and "/d/./a" both resolve to "/d/a" and
    // are compared and reported once, in that form.
    candidates.insert(resolved);
  }
  // Before start the cached list is empty, so every candidate is reported. Without candidates the
  // list is not copied at all.
  if (!candidates.empty()) {
    for (std::string& folder :
         removeWhitelisted(std::vector<std::string>(candidates.begin(), candidates.end()), getWhitelist()))
      reported.insert(std::move(folder));
  }
  return PathList(reported.begin(), reported.end());
}

InjectionCheck FolderInjectionDetector::findInjectedEntries(const MessagingService::SessionMessage& request) {
  const FileListParser parser(request.content);
  std::string folder;
  InjectionCheck::Refusal refusal = readPathsMember(parser, MessageParser::DESTINATION_DIR_KEY, folder);
  if (refusal == InjectionCheck::Refusal::none) {
    // The first matching test names the reason: a text with both a line break and a NUL is refused
    // as multiLine. A text of exactly kLongestTransferPath bytes passes the length test.
    if (folder.find_first_of("\r\n") != std::string::npos)
      refusal = InjectionCheck::Refusal::multiLine;
    else if (folder.find('\0') != std::string::npos)
      refusal = InjectionCheck::Refusal::nul;
    else if (folder.size() > kLongestTransferPath)
      refusal = InjectionCheck::Refusal::tooLong;
    else if (pathOperations_.isRelativePath(folder))
      refusal = InjectionCheck::Refusal::relative;
  }
  if (refusal != InjectionCheck::Refusal::none) {
    if (log()->is_enabled(logger::warning))
      log()->warning("Request ", logger::escaped(request.messageid), " of ", logger::escaped(request.originator), " refused: ",
                     InjectionCheck::refusalText(refusal));
    return InjectionCheck::refused(refusal);
  }
  // findInjectedFiles applies its own acceptability test again, so a folder it cannot compare
  // comes back as injected rather than accepted.
  return InjectionCheck::fromUnselected(findInjectedFiles(request.originator, PathSet{folder}));
}

std::vector<std::string> FolderInjectionDetector::removeWhitelisted(const std::vector<std::string>& folders,
                                                                    const std::vector<std::string>& whitelist) {
  std::vector<std::string> remaining;
  for (const std::string& folder : folders) {
    bool covered = false;
    for (const std::string& entry : whitelist)
      if ((covered = FilePathOperations::isSameOrInside(folder, entry))) break;
    if (!covered) remaining.push_back(folder);
  }
  return remaining;
}
