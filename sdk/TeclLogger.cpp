/*
 * Hands a line synchronously to whichever targets are set; neither method checks the verbose flag,
 * so callers must filter first.
 */
#include "sdk/TeclLogger.h"

namespace Plx {

void TeclLogger::log(const std::string& text) const {
  if (logSink_ != nullptr) logSink_->write(context_, text);
  if (logHandler_) logHandler_(context_, text);
}

void TeclLogger::logVerbose(const std::string& text) const {
  if (verboseLogHandler_) verboseLogHandler_(context_, text);
  if (verboseSink_ != nullptr) verboseSink_->write(context_, text);
}

}  // namespace Plx
