/*
 * Repairs and removes the URL-scheme registration through one shared registration object, which
 * does the actual reading and writing. verify compares what is stored with the expected command
 * and goes on to create when the two differ or nothing is stored. Both send their outcomes through
 * report, which adds the version label, while remove stands apart and only logs.
 */
#include "launcher/ProtocolHandlerChecker.h"

#include <exception>

#include "common/VersionCheckerWin.h"
#include "common/WinProtocolHandlerRegistration.h"
#include "http/IGAReporter.h"
#include "http/InstallStatusCode.h"
#include "platform/Utf16Codec.h"

// Delegates to the constructor below, so both ways of building set the same members and differ
// only in where the registration comes from.
ProtocolHandlerChecker::ProtocolHandlerChecker(std::shared_ptr<IGAReporter> reporter,
                                               const fileops::FilePath& applicationFolder,
                                               const ProgramNames& names)
    : ProtocolHandlerChecker(std::move(reporter),
                             std::make_shared<WinProtocolHandlerRegistration>(WinProtocolHandlerRegistration::kScheme,
                                                                              applicationFolder, names)) {}

ProtocolHandlerChecker::ProtocolHandlerChecker(std::shared_ptr<IGAReporter> reporter,
                                               std::shared_ptr<WinProtocolHandlerRegistration> registration)
    : registration_(std::move(registration)),
      reporter_(std::move(reporter)),
      log_(logger::get_logger("ProtocolHandlerChecker")) {}

ProtocolHandlerChecker::~ProtocolHandlerChecker() = default;

std::string ProtocolHandlerChecker::getCurrentVersion() { return VersionCheckerWin().getCurrentVersion(); }

// The version comes through the virtual getCurrentVersion, so an override changes the label too.
// Version 1.2.3 with the error "denied" gives the label "1.2.3 denied"; without an error it is
// "1.2.3".
void ProtocolHandlerChecker::report(const std::string& action, const std::string& error) {
  std::string label = getCurrentVersion();
  if (!error.empty()) label += " " + error;
  reporter_->reportEvent(kInstallEventCategory, action, label, -1);
}

void ProtocolHandlerChecker::verify() {
  if (log_->is_enabled(logger::debug)) log_->debug("Verifying protocol handler");
  const std::string expected = platform::utf16ToUtf8(registration_->buildCommand());
  // A failure while reading returns before create: a registration whose state is unknown must not
  // be overwritten as if it were known to be wrong.
  try {
    if (registration_->exists()) {
      if (registration_->isValid()) {
        if (log_->is_enabled(logger::debug)) log_->debug("Protocol handler is valid");
        return;
      }
      const std::string registered = platform::utf16ToUtf8(registration_->query());
      if (log_->is_enabled(logger::warning))
        log_->warning("Protocol handler path is invalid: ", registered, ". Recreating: ", expected);
      report("protocol-handler-invalid-path");
    } else {
      if (log_->is_enabled(logger::warning)) log_->warning("Protocol handler is missing. Recreating: ", expected);
      report("protocol-handler-missing");
    }
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Error detecting protocol handler: ", e.what());
    report("protocol-handler-detect-error", e.what());
    return;
  }
  // Reached only for a missing or differing registration; the event sent by create follows the one
  // sent above.
  create();
}

void ProtocolHandlerChecker::create() {
  if (log_->is_enabled(logger::debug)) log_->debug("Creating protocol handler");
  try {
    registration_->create();
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Failed to create protocol handler: ", e.what());
    report("protocol-handler-create-error", e.what());
    // Returning here keeps the success event from following the error event.
    return;
  }
  report("protocol-handler-create");
}

void ProtocolHandlerChecker::remove() {
  if (log_->is_enabled(logger::debug)) log_->debug("Removing protocol handler");
  try {
    registration_->remove();
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Failed to remove protocol handler: ", e.what());
  }
}
