#include "logging/files/LogInit.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/SplitterChannel.h>
#include <boost/filesystem.hpp>

#include "common/FileStatWin.h"
#include "logging/DailyLogChannel.h"
#include "platform/PrivateFiles.h"

namespace {

// Stands in for an empty pattern; no file name contains it.
const char* const kNoPattern = ".Pattern.Not.Provided.No.Log.Names.Should.Match";

// Creates `folder` (with its parents) unless it is there; throws when it is a file or cannot be made.
// A folder that another program makes at the same moment (the launcher starts the client and the
// watchdog at once, and on the first start neither finds "Logs") is no failure: what counts is what
// stands there after the creation, read afresh.
void ensureFolder(fileops::FilePath folder, const std::string& fileMessage) {
  if (!folder.exists() && !folder.createFolder() && !folder.exists())
    throw std::runtime_error("failed to create folder \"" + folder.getUtf8String() + "\"");
  if (!fileops::FileStatWin(folder).isFolder()) throw std::runtime_error(fileMessage);
}

}  // namespace

LogInit::LogInit(const std::string& name) : name_(name), basePath_("/tmp"), logFolder_("logs") {}

std::string LogInit::getProcessId() { return std::to_string(::getpid()); }

fileops::FilePath LogInit::getLogFolder() const {
  if (boost::filesystem::path(logFolder_.getUtf8String()).is_absolute()) return logFolder_;
  fileops::FilePath folder(basePath_);
  folder.append(logFolder_);
  return folder;
}

std::string LogInit::getLogFileName() const { return name_ + ".log"; }

void LogInit::prepareLogFolder() {
  const fileops::FilePath folder = getLogFolder();
  const fileops::FilePath parent(folder.getParentPath());
  ensureFolder(parent, "invalid log path \"" + parent.getUtf8String() + "\" is a file, not a folder");
  ensureFolder(folder, "invalid log path: " + folder.getUtf8String() + " is a file, not a folder");
  // The logs name the user's files and transfers: the folder is the user's alone (unless it is a
  // folder of others or a shared one such as /tmp, which stays as it is).
  (void)platform::makeOwnFolderPrivate(folder.getUtf8String());
}

void LogInit::clearLogs(const std::string& pattern) {
  const std::string match = pattern.empty() ? kNoPattern : pattern;
  const std::string logFileName = getLogFileName();
  std::vector<fileops::FilePath> selected;
  for (const auto& entry : boost::filesystem::directory_iterator(getLogFolder().getUtf8String())) {
    // The program's own files are told by their name, so a folder path that happens to hold the name
    // selects nothing else; the pattern is a path and is looked for in the whole path.
    const std::string path = entry.path().string();
    if (entry.path().filename().string().find(logFileName) != std::string::npos ||
        path.find(match) != std::string::npos)
      selected.emplace_back(path);
  }
  bool allDeleted = true;
  for (auto& path : selected) allDeleted = path.remove() && allDeleted;
  if (!allDeleted) throw std::runtime_error("Failed to clear all the log files");
}

void LogInit::start() {
  prepareLogFolder();
  fileops::FilePath logFile = getLogFolder();
  logFile.append(fileops::FilePath(getLogFileName()));
  logger::set_log_globals(level_, name_, getProcessId());
  logger::set_log_file_path(logFile.getUtf8String());
  try {
    Poco::AutoPtr<logger::daily_log_channel> file(new logger::daily_log_channel(logFile.getUtf8String()));
    Poco::AutoPtr<Poco::SplitterChannel> splitter(new Poco::SplitterChannel);
    splitter->addChannel(file);
    Poco::Logger& root = Poco::Logger::root();
    root.setLevel(Poco::Message::PRIO_TRACE);
    root.setChannel(splitter);
    // A line the file takes no more (full disk, file gone or unwritable) closes the file, so the next
    // line opens it again instead of writing into a stream that stays failed. The channel's lock
    // serialises the close with the other threads' lines.
    logger::set_line_callback([file](logger::level lvl, const std::string& line) mutable {
      try {
        logger::forward_line_to_poco(lvl, line);
      } catch (const Poco::Exception& e) {
        file->close();
        throw std::runtime_error(e.displayText());
      }
    });
  } catch (...) {
    // Without a file channel the program runs on without a log file.
  }
}
