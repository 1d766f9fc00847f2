/*
 * Hands buffered stream text to a logger on each flush; text flushed while trace is off is
 * dropped.
 */
#include "logging/LoggerStream.h"

int LoggerStreamBuf::sync() {
  if (log_->is_enabled(logger::trace)) log_->trace(str());
  str(std::string());
  return 0;
}

LoggerStreamBuf::int_type LoggerStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::to_int_type('\n'))) {
    sync();
    return c;
  }
  return std::stringbuf::overflow(c);
}
