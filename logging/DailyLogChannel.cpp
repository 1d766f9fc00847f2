#include "logging/DailyLogChannel.h"

#include <Poco/Message.h>
#include <Poco/Timespan.h>

#include "platform/PrivateFiles.h"

namespace logger {

namespace {

const Poco::Timestamp::TimeDiff kCheckInterval = Poco::Timespan::SECONDS;

}  // namespace

daily_log_channel::daily_log_channel(std::string path)
    : path_(std::move(path)), rotation_(Poco::Timespan(1 * Poco::Timespan::DAYS)) {}

daily_log_channel::~daily_log_channel() = default;

void daily_log_channel::openLocked() {
  if (file_) return;
  (void)platform::makePrivateFile(path_);  // before the channel opens it by name
  file_.reset(new Poco::LogFile(path_));
  nextCheck_ = 0;
}

void daily_log_channel::open() {
  Poco::FastMutex::ScopedLock lock(mutex_);
  openLocked();
}

void daily_log_channel::close() {
  Poco::FastMutex::ScopedLock lock(mutex_);
  file_.reset();
}

void daily_log_channel::log(const Poco::Message& message) {
  Poco::FastMutex::ScopedLock lock(mutex_);
  openLocked();
  const Poco::Timestamp now;
  if (now.epochMicroseconds() >= nextCheck_) {
    if (rotation_.mustRotate(file_.get())) {
      // The archive takes the file and gives the new one; when it fails, the file is opened afresh.
      try {
        file_.reset(archive_.archive(file_.release()));
      } catch (...) {
        (void)platform::makePrivateFile(path_);
        file_.reset(new Poco::LogFile(path_));
      }
      (void)platform::makePrivateFile(path_);  // the archive made the new file by name
      // Asked again, the rule writes its first line into the new file.
      rotation_.mustRotate(file_.get());
    }
    nextCheck_ = now.epochMicroseconds() + kCheckInterval;
  }
  file_->write(message.getText(), true);
}

}  // namespace logger
