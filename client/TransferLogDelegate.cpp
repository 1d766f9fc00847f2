/*
 * Passes a transfer's log lines on to one logger, testing the level first so that a disabled level
 * costs no more than the check.
 */
#include "client/TransferLogDelegate.h"

#include "logging/Logger.h"

namespace client {

TransferLogDelegate::TransferLogDelegate() : log_(logger::get_logger("Transfer")) {}

void TransferLogDelegate::log(const std::string& transferId, const std::string& message) {
  if (log_->is_enabled(logger::debug)) log_->debug("TransferId: ", transferId, ", ", message);
}

void TransferLogDelegate::verboseLog(const std::string& transferId, const std::string& message) {
  if (log_->is_enabled(logger::trace)) log_->trace("TransferId: ", transferId, ", ", message);
}

}  // namespace client
