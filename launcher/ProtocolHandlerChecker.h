#pragma once
// ProtocolHandlerChecker: keeps the current user's registration of the "tesclient" URL scheme right,
// the way the web page starts the launcher. verify runs on every normal launch that applies no update
// and after an update: a missing registration, or one whose command is not exactly the launcher's
// own (letter case included), is written again. create runs after an install, remove on uninstall.
//
// Every repair, creation and failure is an analytics event in the category "TessarinAppInstall",
// without a value, labelled with the launcher's version (and, for a failure, a blank and the error):
//   "protocol-handler-missing"       the registration does not exist
//   "protocol-handler-invalid-path"  it exists with another command
//   "protocol-handler-detect-error"  reading it failed (nothing is written then)
//   "protocol-handler-create"        it was written
//   "protocol-handler-create-error"  writing it failed
// A repair sends two events: what was wrong, then the creation or its failure. A valid registration
// sends none; a removal sends none either.
//
// None of the operations throws: registry failures become error lines and events.

#include <memory>
#include <string>

#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "logging/Logger.h"

class IGAReporter;
class WinProtocolHandlerRegistration;

class ProtocolHandlerChecker {
 public:
  // The registration of "tesclient" for the launcher of `applicationFolder` (its file names.app).
  ProtocolHandlerChecker(std::shared_ptr<IGAReporter> reporter, const fileops::FilePath& applicationFolder,
                         const ProgramNames& names = ProgramNames());
  ProtocolHandlerChecker(std::shared_ptr<IGAReporter> reporter,
                         std::shared_ptr<WinProtocolHandlerRegistration> registration);
  virtual ~ProtocolHandlerChecker();

  void verify();
  void create();
  void remove();

  // The running launcher's version, the label of every event.
  virtual std::string getCurrentVersion();

 private:
  void report(const std::string& action, const std::string& error = std::string());

  std::shared_ptr<WinProtocolHandlerRegistration> registration_;
  std::shared_ptr<IGAReporter> reporter_;
  LoggerPtr log_;
};
