#include "portal/FileInjectionDetector.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>

#include "engine/platform/prop_files.h"
#include "engine/platform/prop_table.h"
#include "logging/LogText.h"
#include "portal/DeletedFilesParser.h"
#include "portal/FileListParser.h"
#include "portal/StringVectorDeserializer.h"

FileInjectionDetector::FileInjectionDetector(std::uint32_t capacity)
    : BaseInjectionDetector(capacity, "FileInjectionDetector") {}

FileInjectionDetector::~FileInjectionDetector() { stopIfNotifierAlive(); }

void FileInjectionDetector::start() { subscribe(FILE_SELECTION_RESULT); }

void FileInjectionDetector::handleMessage(UserCommandMessage& message) {
  const std::string list = message.getValue(UserCommandKeys::FILE_LIST_KEY);
  if (log()->is_enabled(logger::debug)) {
    log()->debug("handling message: ", message.getUserCmdTypeAsString());
    log()->debug("content: ", logger::escaped(list));
  }
  recordSelection(message.getValue(UserCommandKeys::ORIGINATOR_KEY), StringVectorDeserializer::getVector(list));
}

void FileInjectionDetector::recordSelection(const std::string& originator, const PathList& paths) {
  mergeSelection(originator, paths);
}

namespace {

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The names the transfer reads from a files text without a NUL, as it reads them: the session's copy
// of the properties writes each line break (CR, LF or CR LF) as the three-character separator, then
// the engine's reader cuts the names; the empty ones it skips are left out. Refusal::fileTooLong when
// one is longer than the transfer reads whole (it would read a cut name, another path).
InjectionCheck::Refusal addTransferEntries(const std::string& files, BaseInjectionDetector::PathSet& entries) {
  char* escaped = nullptr;
  if (str_escape_newlines(files.c_str(), static_cast<std::int64_t>(files.size()) + 1, &escaped) < 0)
    throw std::bad_alloc();
  const std::unique_ptr<char, decltype(&std::free)> owned(escaped, &std::free);
  std::int32_t length = 0;
  for (const char *at = escaped != nullptr ? escaped : files.c_str(), *next;
       (next = prop_next_files_entry(at, nullptr, &length)) != nullptr; at = next) {
    if (static_cast<std::size_t>(length) > BaseInjectionDetector::kLongestTransferPath)
      return InjectionCheck::Refusal::fileTooLong;
    if (length > 0) entries.emplace(at, static_cast<std::size_t>(length));
  }
  return InjectionCheck::Refusal::none;
}

}  // namespace

BaseInjectionDetector::PathList FileInjectionDetector::findInjectedFiles(const std::string& originator,
                                                                         const PathSet& paths) {
  // A path holding a NUL is never the user's own, even when a selection held it: the system reads it
  // only up to the NUL, another path than the one compared.
  PathSet recorded = getSelection(originator);
  for (auto it = recorded.begin(); it != recorded.end();) it = holdsNul(*it) ? recorded.erase(it) : std::next(it);
  return findUnselected(recorded, paths);
}

InjectionCheck FileInjectionDetector::findInjectedEntries(const MessagingService::SessionMessage& request) {
  const FileListParser parser(request.content);
  std::string files;
  InjectionCheck::Refusal refusal = readPathsMember(parser, MessageParser::FILES_KEY, files);
  // Every line is checked, and every name the transfer reads from the same text: it also ends a name
  // at a carriage return, at a backslash, backslash, 'n' or at a backslash, 'n', so a chosen
  // "/d/notes\new.txt" would upload the folder "/d/notes".
  PathSet requested;
  if (refusal == InjectionCheck::Refusal::none && holdsNul(files)) refusal = InjectionCheck::Refusal::fileNul;
  if (refusal == InjectionCheck::Refusal::none) refusal = addTransferEntries(files, requested);
  if (refusal != InjectionCheck::Refusal::none) {
    if (log()->is_enabled(logger::warning))
      log()->warning("Request ", logger::escaped(request.messageid), " of ", logger::escaped(request.originator), " refused: ",
                     InjectionCheck::refusalText(refusal));
    return InjectionCheck::refused(refusal);
  }
  const PathSet lines = MessageParser::cutLines(files);
  requested.insert(lines.begin(), lines.end());
  return InjectionCheck::fromUnselected(findInjectedFiles(request.originator, requested));
}

void FileInjectionDetector::onFilesDeleted(const std::string& content, const std::string& originator) {
  const DeletedFilesParser parser(content);
  if (!parser.isValid()) {
    if (log()->is_enabled(logger::warning))
      log()->warning("Deleted files of ", logger::escaped(originator), " not read: the content is not a JSON object");
    return;
  }
  eraseSelection(originator, parser.getFileList());
}
