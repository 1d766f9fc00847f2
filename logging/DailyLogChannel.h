#pragma once
// The log file channel: writes each message's text as one line to a file, flushed line by line, and
// starts a new file once a day, by the cipher... by the logging library's own rules and parts: the file
// (Poco::LogFile, created on the first line), the daily rule (Poco::RotateByIntervalStrategy: a file
// begins with the line "# Log file created/rotated <date>", and is archived once a day has passed since
// that date) and the archive naming (Poco::ArchiveByNumberStrategy: "<name>.0", "<name>.1", ...).
// This is what POCO's FileChannel does with "rotation" set to "daily", with one difference in cost: the
// daily rule is asked on the first line of each file and then at most once a second, not on every line
// (asking it reads the file's size, a system call), so a file is archived within a second of its day
// ending rather than on the first line after it.
//
// Each file, also each day's new one, is only its user's (mode 0600, platform::makePrivateFile): the
// lines name the user's files and transfers.
//
// Failures are the library's exceptions (Poco::OpenFileException, Poco::WriteFileException, ...),
// thrown by log(); close() drops the file so that the next line opens it again. All members take the
// channel's lock; any number of threads may log at once.

#include <memory>
#include <string>

#include <Poco/ArchiveStrategy.h>
#include <Poco/Channel.h>
#include <Poco/LogFile.h>
#include <Poco/Mutex.h>
#include <Poco/RotateStrategy.h>
#include <Poco/Timestamp.h>

namespace logger {

class daily_log_channel : public Poco::Channel {
 public:
  explicit daily_log_channel(std::string path);

  // Opens the file when it is not open (log does so itself).
  void open() override;
  // Closes the file; the next line opens it again.
  void close() override;
  void log(const Poco::Message& message) override;

  const std::string& path() const { return path_; }

 protected:
  ~daily_log_channel() override;

 private:
  void openLocked();

  const std::string path_;
  Poco::FastMutex mutex_;
  std::unique_ptr<Poco::LogFile> file_;
  Poco::RotateByIntervalStrategy rotation_;
  Poco::ArchiveByNumberStrategy archive_;
  // When the daily rule is asked next; 0 asks on the next line.
  Poco::Timestamp::TimeVal nextCheck_ = 0;
};

}  // namespace logger
