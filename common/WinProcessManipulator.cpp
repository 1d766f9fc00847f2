/*
 * Starts the programs of one installation as detached processes and kills those that run. The
 * launch calls build a path below basePath_; all but launchApp go through launchIfNotRunning,
 * which asks a fresh WinProcessFinder first. terminate collects ids, narrows them to this
 * installation's processes and then, for each one, opens a handle, checks the id again, kills and
 * waits, in that order. Failures reach the caller as std::runtime_error, with the error number at
 * the end of the text.
 */
#include "common/WinProcessManipulator.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/WinProcessFinder.h"
#include "logging/Logger.h"
#include "platform/CommandLine.h"
#include "platform/DetachedProcess.h"
#include "platform/ProcessHandle.h"
#include "platform/ProcessList.h"

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

IProcessManipulator::IProcessManipulator() : log_(logger::get_logger("IProcessManipulator")) {}
IProcessManipulator::~IProcessManipulator() = default;

std::shared_ptr<IProcessManipulator> makeWinProcessManipulator(const fileops::FilePath& appFolder) {
  return std::make_shared<WinProcessManipulator>(appFolder);
}

WinProcessManipulator::WinProcessManipulator(const fileops::FilePath& basePath, ProgramNames names)
    : basePath_(basePath), names_(std::move(names)) {}

// Appends to a copy, so basePath_ keeps naming the folder for the finder and for later calls.
fileops::FilePath WinProcessManipulator::program(const std::string& name) const {
  fileops::FilePath path = basePath_;
  path.append(fileops::FilePath(name));
  return path;
}

WinProcessManipulator::~WinProcessManipulator() = default;

void WinProcessManipulator::startProcess(const fileops::FilePath& program, const std::string& arguments) {
  const std::string path = program.getUtf8String();
  // The program's path goes in as argv[0] without being split, so blanks in it do no harm; only
  // the argument text is taken apart.
  std::vector<std::string> argv{path};
  for (std::string& argument : platform::splitCommandLineArguments(arguments)) argv.push_back(std::move(argument));
  if (const int failure = platform::startDetachedProcess(path, argv))
    throw std::runtime_error(startFailureText(path, arguments, failure));
  if (log()->is_enabled(logger::debug))
    log()->debug("Successfully launched ", quoted(path), " with args ", quoted(arguments));
}

std::string WinProcessManipulator::startFailureText(const std::string& path, const std::string& arguments, int error) {
  return "Could not open process " + quoted(path) + " with args " + quoted(arguments) +
         ". Windows Error: " + std::to_string(error);
}

void WinProcessManipulator::launch(const fileops::FilePath& program) { startProcess(program, std::string()); }

// Errors of the search and of the start are wrapped alike, so the text holds both levels: "Failed
// to check and launch process ..." followed by, for instance, "Could not open process ...".
void WinProcessManipulator::launchIfNotRunning(const fileops::FilePath& program, const fileops::FilePath& name) {
  const std::string nameText = name.getUtf8String();
  try {
    if (!WinProcessFinder(basePath_).isRunning(name)) {
      if (log()->is_enabled(logger::info))
        log()->info(nameText, " is not running. Trying to launch from path: ", program.getUtf8String());
      // Goes through the virtual launch, so a subclass can replace the start while the check
      // before it stays.
      launch(program);
    } else if (log()->is_enabled(logger::debug)) {
      log()->debug(nameText, " is already running. No need to launch");
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to check and launch process " + quoted(nameText) + ". " + e.what());
  }
}

// No check for a running process comes first: every call starts another one, and the error of
// startProcess is passed on unwrapped.
void WinProcessManipulator::launchApp(const std::string& arguments) { startProcess(program(names_.app), arguments); }

void WinProcessManipulator::launchWatchdog() {
  launchIfNotRunning(program(names_.watchdog), fileops::FilePath(names_.watchdog));
}

void WinProcessManipulator::launchUser() { launchIfNotRunning(program(names_.user), fileops::FilePath(names_.user)); }

void WinProcessManipulator::launchClient() {
  launchIfNotRunning(program(names_.client), fileops::FilePath(names_.client));
}

// An override may supply other ids; terminate tests each of them against the installation before
// it touches a process.
std::vector<std::uint32_t> WinProcessManipulator::runningProcessIds(const fileops::FilePath& name) {
  return WinProcessFinder(basePath_).findProcessIds(name);
}

void WinProcessManipulator::terminate(const fileops::FilePath& name) {
  const std::string nameText = name.getUtf8String();
  // Resolved once, so that all checks of this call compare with the same folder.
  const std::string folder = WinProcessFinder::canonicalFolder(basePath_);
  // Nothing runs from a folder that is not there.
  if (folder.empty()) return;
  const auto isTarget = [&](std::uint32_t id, const std::string& image) {
    return WinProcessFinder::isInstalledProcess(id, image, folder, nameText);
  };
  std::vector<std::uint32_t> ids;
  // Only the search is wrapped here; the steps in the loop below throw texts of their own that
  // name the process id.
  try {
    ids = runningProcessIds(name);
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to terminate process " + quoted(nameText) + ". " + e.what());
  }
  // A process that cannot be shown to be a target (its program file unreadable, or it ended) is left out.
  const auto isTargetNow = [&isTarget](std::uint32_t id) {
    std::string image;
    return platform::processImagePath(id, image) == 0 && isTarget(id, image);
  };
  // Drops ids whose process ended or changed since the search, and those an override returned that
  // are not targets, so the count logged next covers targets only.
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](std::uint32_t id) { return !isTargetNow(id); }), ids.end());
  if (log()->is_enabled(logger::debug)) log()->debug(ids.size(), " process(es) called ", nameText, " running");

  for (const std::uint32_t id : ids) {
    const std::string idText = quoted(std::to_string(id));
    if (log()->is_enabled(logger::info))
      log()->info(nameText, " is running. Trying to terminate process with ID: ", id);
    platform::ProcessHandle process;
    // Opening has to come before the second check. The other way round, the id could pass to
    // another process between check and opening, and the kill would hit that one.
    const int openFailure = process.open(id);
    // ESRCH means that no such process exists, which is the result wanted, so the loop goes on
    // with the next id.
    if (openFailure == ESRCH) {
      if (log()->is_enabled(logger::debug)) log()->debug(nameText, " with process ID ", id, " has already ended");
      continue;
    }
    if (openFailure)
      throw std::runtime_error("Failed to open process handle for " + quoted(nameText) + " with process ID " + idText +
                               " to terminate it. Windows Error: " + std::to_string(openFailure));
    // The handle is tied to the process from here on; the id may have been taken by another program
    // since the search, so the process is checked once more. One whose program file cannot be read
    // (ended, or one that forbids it) cannot be shown to be the one found, and is left alone.
    if (!isTargetNow(id)) {
      if (log()->is_enabled(logger::debug)) log()->debug(nameText, " with process ID ", id, " has already ended");
      continue;
    }
    if (const int killFailure = process.kill()) {
      if (killFailure == ESRCH) continue;  // ended meanwhile
      throw std::runtime_error("Could not terminate process " + quoted(nameText) + " with process ID " + idText +
                               ". Windows Error: " + std::to_string(killFailure));
    }
    int waitFailure = 0;
    // The limit applies to each process, not to the whole call: three processes that are slow to
    // end can take up to 3 x 20000 ms, one minute. Waiting inside the loop also means that a
    // process is signalled only once the one before it has ended.
    const platform::ProcessHandle::Wait waited = process.waitForEnd(kTerminateWait, waitFailure);
    // A timeout is an error like any other and stops the loop. The text then ends in kWaitTimeout
    // (258); for other failures it ends in the number that the wait stored in waitFailure.
    if (waited != platform::ProcessHandle::Wait::ended)
      throw std::runtime_error("Failed to wait for process " + quoted(nameText) + " with process ID " + idText +
                               " to terminate. Windows Error: " +
                               std::to_string(waited == platform::ProcessHandle::Wait::timedOut ? kWaitTimeout
                                                                                                : waitFailure));
  }
}
