#pragma once
// The journal of a stand-in service: one line per thing it was asked or did, appended to a file and
// flushed at once, so that a reader (a script tailing it, a test after the service ended) sees every
// line whole. Each line starts with the UTC time to the millisecond ("2024-05-01T13:45:09.123Z ") and
// holds no line break: control characters of the text are escaped (logger::escaped). Thread-safe.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "logging/LogText.h"

class JournalFile {
 public:
  explicit JournalFile(std::string path) : path_(std::move(path)), out_(path_, std::ios::app | std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot open the journal " + path_);
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::string& text) {
    const std::string line = now() + " " + logger::escaped(text) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << line;
    out_.flush();
  }

 private:
  static std::string now() {
    const auto time = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
  }

  const std::string path_;
  std::mutex mutex_;
  std::ofstream out_;
};
