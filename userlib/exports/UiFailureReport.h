#pragma once
// UiFailureReport: the user library's IUiFailureReport: a failure is handed to the user interface's
// Application exception callback (ExportFrame), on the reporting thread.

#include <string>

#include "modules/base/IUiFailureReport.h"

namespace userlib {

class UiFailureReport : public IUiFailureReport {
 public:
  void report(const std::string& text) override;
};

}  // namespace userlib
