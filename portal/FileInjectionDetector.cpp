#include "portal/FileInjectionDetector.h"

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

BaseInjectionDetector::PathList FileInjectionDetector::findInjectedFiles(const std::string& originator,
                                                                         const PathSet& paths) {
  return findUnselected(getSelection(originator), paths);
}

InjectionCheck FileInjectionDetector::findInjectedEntries(const MessagingService::SessionMessage& request) {
  const FileListParser parser(request.content);
  std::string files;
  const InjectionCheck::Refusal refusal = readPathsMember(parser, MessageParser::FILES_KEY, files);
  if (refusal != InjectionCheck::Refusal::none) {
    if (log()->is_enabled(logger::warning))
      log()->warning("Request ", logger::escaped(request.messageid), " of ", logger::escaped(request.originator), " refused: ",
                     InjectionCheck::refusalText(refusal));
    return InjectionCheck::refused(refusal);
  }
  return InjectionCheck::fromUnselected(findInjectedFiles(request.originator, MessageParser::cutLines(files)));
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
