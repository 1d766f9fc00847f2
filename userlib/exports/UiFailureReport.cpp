/*
 * Turns a failure text into an Application report, silent while no callback is registered.
 */
#include "userlib/exports/UiFailureReport.h"

#include "userlib/exports/ExportFrame.h"

namespace userlib {

void UiFailureReport::report(const std::string& text) { setPendingException(UiExceptionKind::Application, text.c_str()); }

}  // namespace userlib
