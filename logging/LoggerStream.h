#pragma once
// An output stream whose flushed text becomes trace lines of a logger.

#include <ostream>
#include <sstream>

#include "logging/Logger.h"

class LoggerStreamBuf : public std::stringbuf {
 public:
  explicit LoggerStreamBuf(std::shared_ptr<logger::logger> log) : log_(std::move(log)) {}

 protected:
  // The buffered text becomes one trace line (when trace is enabled) and the buffer is emptied.
  int sync() override;
  // A newline that finds the buffer full flushes instead of being stored.
  int_type overflow(int_type c) override;

 private:
  std::shared_ptr<logger::logger> log_;
};

class LoggerStream : public std::ostream {
 public:
  explicit LoggerStream(std::shared_ptr<logger::logger> log) : std::ostream(nullptr), buffer_(std::move(log)) {
    rdbuf(&buffer_);
  }

 private:
  LoggerStreamBuf buffer_;
};
