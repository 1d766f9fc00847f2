// The download-folder check of the page's requests (FolderInjectionDetector): a whitelist file of any
// bytes in the application folder, then a sequence of the user's folder choices ("Folder selection
// result" with a list of the input's texts, or a list text of any bytes) and of the page's download
// requests (a destination of the input's text, of another JSON type, or a content of any bytes).
//
// Properties:
// - start and every call return without throwing;
// - the whitelist holds only single-line absolute folders without a NUL, in resolved form, among them the user's
//   Downloads folder, and it grows only by folders the user chose (resolved);
// - a request is refused only when its destination is missing, not a text, empty, multi-line, holds a
//   NUL, is longer than the transfer reads whole or is relative as the platform's paths are (or its
//   content is not a JSON object), and a refusal names no folder; a destination holding a NUL or
//   longer than the transfer reads is never accepted; any other request
//   holds back at most its own destination, in resolved form (as given when it cannot be compared),
//   exactly when no whitelist entry is that folder or a folder above it (on whole path elements);
// - every log line is one line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/AppPathConfigurator.h"
#include "common/FilePath.h"
#include "common/FilePathOperations.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "modules/base/UserCommandMessage.h"
#include "portal/FolderInjectionDetector.h"
#include "portal/MessageParser.h"
#include "portal/PathWhitelistConfig.h"
#include "portal/StringVectorDeserializer.h"
#include "tests/portal/InlineEventNotifier.h"

namespace {

bool singleLineAbsolute(const std::string& folder) {
  return !folder.empty() && folder[0] == '/' && folder.find_first_of("\r\n") == std::string::npos &&
         folder.find('\0') == std::string::npos;
}

// On whole path elements, written apart from the detector's own comparison.
bool sameOrBelow(const std::string& folder, const std::string& entry) {
  if (entry == "/") return !folder.empty() && folder[0] == '/';
  return folder == entry || folder.compare(0, entry.size() + 1, entry + "/") == 0;
}

std::string text(FuzzedDataProvider& input) {
  static const char* const kFolders[] = {"/", "Downloads", "Downloads/films", "Downloads2", "downloads",
                                         "Incoming", "a/../Downloads", "./Downloads/", "x/./y//z", ""};
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: return input.ConsumeRandomLengthString(40);
    case 1: return "relative/" + input.ConsumeRandomLengthString(8);
    case 2: {  // around the longest text the transfer reads whole, ".." after the cut included
      const std::string home = fuzz::Scratch::get().file("home");
      std::string folder = home + "/.ssh";
      const std::size_t length = BaseInjectionDetector::kLongestTransferPath - 4 + input.ConsumeIntegralInRange(0, 8);
      while (folder.size() + 2 <= length) folder += "/.";
      return folder + (input.ConsumeBool() ? "/../Downloads" : "");
    }
    default: {
      const std::string below = input.PickValueInArray(kFolders);
      const std::string home = fuzz::Scratch::get().file("home");
      return input.ConsumeBool() ? home + "/" + below : "/" + below + input.ConsumeRandomLengthString(6);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Scratch& scratch = fuzz::Scratch::get();
  static const bool prepared = [&] {
    std::filesystem::create_directories(scratch.file("home"));
    std::filesystem::create_directories(scratch.file("app"));
    ::setenv("HOME", scratch.file("home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOMEDRIVE");
    static AppPathConfigurator paths{fileops::FilePath(scratch.file("app"))};
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
    static InlineEventNotifier notifier;
    logger::set_all_loggers_level(logger::trace);
    return true;
  }();
  (void)prepared;
  fuzz::LogLines& log = fuzz::LogLines::get();
  log.clear();

  FuzzedDataProvider input(data, size);
  scratch.write("app/DownloadFolderWhitelist.json", input.ConsumeRandomLengthString(200));
  FolderInjectionDetector detector;
  try {
    detector.start();
  } catch (...) {
    FUZZ_CHECK(false);
  }
  FilePathOperations operations;
  const auto resolved = [&](const std::string& folder) { return operations.resolvePath(fileops::FilePath(folder)); };
  const std::string downloads = resolved(scratch.file("home") + "/Downloads");
  std::vector<std::string> whitelist = detector.getWhitelist();
  std::set<std::string> allowed(whitelist.begin(), whitelist.end());  // what may be there from now on

  for (int step = 0; step < 8 && input.remaining_bytes() > 0; ++step) {
    if (input.ConsumeBool()) {
      UserCommandMessage choice(FOLDER_SELECTION_RESULT);
      std::vector<std::string> chosen;
      if (input.ConsumeIntegralInRange(0, 4) == 0) {
        choice.setValue(UserCommandKeys::FILE_LIST_KEY, input.ConsumeRandomLengthString(60));
      } else {
        for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n) chosen.push_back(text(input));
        choice.setValue(UserCommandKeys::FILE_LIST_KEY, JsonValueHelper::compactText(JsonValueHelper::toJsonArray(chosen)));
      }
      // A list text of any bytes may name any folder: what the list's reader takes from it counts as
      // chosen.
      chosen = StringVectorDeserializer::getVector(choice.getValue(UserCommandKeys::FILE_LIST_KEY));
      for (const std::string& folder : chosen)
        if (PathWhitelistConfig::isFolderAcceptable(folder)) allowed.insert(resolved(folder));
      try {
        detector.handleMessage(choice);
      } catch (...) {
        FUZZ_CHECK(false);
      }
      whitelist = detector.getWhitelist();
      continue;
    }
    MessagingService::SessionMessage request;
    request.messageid = "m";
    request.originator = "page";
    std::string destination;
    bool textual = false;
    switch (input.ConsumeIntegralInRange(0, 5)) {
      case 0: request.content = input.ConsumeRandomLengthString(80); break;
      case 1: {
        Json::Value content(Json::objectValue);
        content[MessageParser::DESTINATION_DIR_KEY] = input.ConsumeIntegral<int>();
        request.content = JsonValueHelper::compactText(content);
        break;
      }
      default: {
        textual = true;
        Json::Value content(Json::objectValue);
        content[MessageParser::DESTINATION_DIR_KEY] = text(input);
        request.content = JsonValueHelper::compactText(content);
        // The destination as the request carries it (the JSON text holds UTF-8 only).
        Json::Value carried;
        FUZZ_CHECK(JsonValueHelper::parseText(request.content, carried, false));
        destination = carried[MessageParser::DESTINATION_DIR_KEY].asString();
      }
    }
    InjectionCheck check = InjectionCheck::accepted();
    try {
      check = detector.findInjectedEntries(request);
    } catch (...) {
      FUZZ_CHECK(false);
    }
    if (check.isRefused()) {
      FUZZ_CHECK(check.paths().empty());
      if (textual)
        FUZZ_CHECK(destination.empty() || destination.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
                   destination.size() > BaseInjectionDetector::kLongestTransferPath ||
                   operations.isRelativePath(destination));
      continue;
    }
    if (!textual) continue;  // a content of any bytes may still name a sound destination
    // Absolute as the platform's paths are ("/", or "\" and the other forms a Windows path counts as such).
    FUZZ_CHECK(!destination.empty() && destination.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
               destination.size() <= BaseInjectionDetector::kLongestTransferPath &&
               !operations.isRelativePath(destination));
    // A folder that cannot be compared (PathWhitelistConfig::isFolderAcceptable) is held back as given.
    const bool comparable = PathWhitelistConfig::isFolderAcceptable(destination);
    const std::string folder = comparable ? resolved(destination) : destination;
    bool covered = false;
    for (const std::string& entry : whitelist) covered = covered || (comparable && sameOrBelow(folder, entry));
    FUZZ_CHECK(check.isAccepted() == covered);
    if (!covered) FUZZ_CHECK(check.paths() == std::vector<std::string>{folder});
  }

  whitelist = detector.getWhitelist();
  bool hasDownloads = false;
  for (const std::string& entry : whitelist) {
    FUZZ_CHECK(singleLineAbsolute(entry));
    FUZZ_CHECK(resolved(entry) == entry);
    FUZZ_CHECK(allowed.count(entry) == 1);
    hasDownloads = hasDownloads || entry == downloads;
  }
  FUZZ_CHECK(hasDownloads);
  for (const std::string& line : log.lines()) {
    if (line.find_first_of("\r\n") != std::string::npos) std::fprintf(stderr, "a broken line: %s\n", line.c_str());
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
