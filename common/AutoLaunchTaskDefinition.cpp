/*
 * Produces the XML that describes the auto-launch task to the Windows task scheduler. A fixed text
 * with a default interval and program path is copied, and the contents of those two elements are
 * swapped for the caller's values, escaped on the way.
 */
#include "common/AutoLaunchTaskDefinition.h"

namespace {

// Both strings must match the template character for character, as replaceContent finds the place
// to change by searching for them.
const char* const kIntervalElement = "<Interval>PT15M</Interval>";
const char* const kCommandElement = "<Command>%APPDATA%\\Tessarin\\TessarinApp.exe</Command>";

// Building a new string in one pass keeps the ampersands of inserted entities from being escaped
// again. Quotes stay as they are, which suits element content but not an attribute.
std::string xmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Replaces the content of the element written as `element` in the fixed text.
void replaceContent(std::string& text, const std::string& element, const std::string& content) {
  // For the interval element the first > is at 9 and the last < at 15, so open is 10 and the five
  // characters of PT15M are replaced, leaving both tags.
  const std::size_t open = element.find('>') + 1;
  const std::size_t close = element.rfind('<');
  text.replace(text.find(element) + open, close - open, xmlText(content));
}

}  // namespace

// The trigger fires daily and repeats every 15 minutes for one day (P1D), which together cover the
// whole day. IgnoreNew skips a start while the previous instance still runs.
const std::string& autoLaunchTaskTemplate() {
  static const std::string text =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Tessarin</Author>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <CalendarTrigger>\n"
    "      <Repetition>\n"
    "        <Interval>PT15M</Interval>\n"
    "        <Duration>P1D</Duration>\n"
    "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
    "      </Repetition>\n"
    "      <StartBoundary>2019-05-13T15:47:48.773</StartBoundary>\n"
    "      <Enabled>true</Enabled>\n"
    "      <ScheduleByDay>\n"
    "        <DaysInterval>1</DaysInterval>\n"
    "      </ScheduleByDay>\n"
    "    </CalendarTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>false</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings>\n"
    "      <StopOnIdleEnd>true</StopOnIdleEnd>\n"
    "      <RestartOnIdle>false</RestartOnIdle>\n"
    "    </IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "    <WakeToRun>false</WakeToRun>\n"
    "    <ExecutionTimeLimit>P3D</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>%APPDATA%\\Tessarin\\TessarinApp.exe</Command>\n"
    "      <Arguments>--checkRunning</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>";
  return text;
}

std::string autoLaunchTaskDefinition(const std::string& interval, const std::string& exePath) {
  // A copy, because the template is one static object shared by all callers.
  std::string text = autoLaunchTaskTemplate();
  replaceContent(text, kCommandElement, exePath);
  // The order of the two replacements is free: inserted text has its < escaped and so cannot pass
  // for the element searched next.
  replaceContent(text, kIntervalElement, interval);
  return text;
}
