/*
 * Writes a service unit and a timer unit for a task and drives the user's service manager by
 * running systemctl as a child process. The static functions build the names and texts; install,
 * setEnabled and remove combine them with file changes and systemctl calls, whose exit status
 * decides the result. Files are written before daemon-reload, and the timer is enabled after it,
 * because the manager has to load new unit texts first. The object keeps only the program and the
 * folder; the state of a task lies in the unit files and the manager.
 */
#include "platform/SystemdUserTimer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/AtomicFileReplace.h"
#include "platform/CreateFolders.h"
#include "platform/TextPieces.h"
#include "platform/XdgFolders.h"

extern char** environ;

namespace platform {

namespace {

// One word of an ExecStart line: quoted, with the characters systemd reads specially escaped
// ("%" specifiers, "$" variables, quotes and backslashes).
std::string execWord(const std::string& word) {
  std::string quoted = "\"";
  for (const char c : word) {
    // The word a"b%c$d comes out as "a\"b%%c$$d".
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// The words of an argument text, split at blanks.
std::vector<std::string> wordsOf(const std::string& text) { return nonEmptyPieces(text, " \t"); }

// A text for a unit file's line: no line break may end the line early.
std::string oneLine(const std::string& text) {
  std::string line;
  for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  return line;
}

// A plain text for a unit's Description: "%" starts a specifier there too.
std::string plainText(const std::string& text) {
  std::string plain;
  for (const char c : oneLine(text)) plain += c == '%' ? std::string("%%") : std::string(1, c);
  return plain;
}

}  // namespace

SystemdUserTimer::SystemdUserTimer(std::string systemctl, std::string unitFolder)
    : systemctl_(std::move(systemctl)), unitFolder_(std::move(unitFolder)) {}

std::optional<SystemdUserTimer> SystemdUserTimer::ofUser() {
  SystemdUserTimer timers("systemctl", xdgConfigHome() + "/systemd/user");
  std::string path;
  if (timers.systemctl({"--user", "show", "--property=UnitPath", "--value"}, &path) != 0) return std::nullopt;
  // The unit path is one line of folders separated by blanks. oneLine turns its closing line break
  // into a blank; otherwise the break would stick to the last folder, which would then never
  // compare equal.
  for (const std::string& folder : wordsOf(oneLine(path)))
    if (folder == timers.unitFolder_) return timers;
  return std::nullopt;
}

std::string SystemdUserTimer::unitName(const std::string& taskName) {
  std::string unit = taskName;
  // The cast is needed because isalnum is undefined for negative char values. "/" is replaced too,
  // which keeps the file directly in the unit folder: "a/b c" gives "a_b_c".
  for (char& c : unit)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '.' && c != '-') c = '_';
  return unit;
}

std::string SystemdUserTimer::serviceText(const ScheduledTaskDefinition& task) {
  std::string exec = execWord(task.command);
  // Each word is quoted by itself, so the unquoted blanks between them are what separates the
  // arguments for systemd.
  for (const std::string& word : wordsOf(task.arguments)) exec += " " + execWord(word);
  return "[Unit]\nDescription=" + plainText("Keeps the application running: " + task.command) +
         "\n\n[Service]\nType=oneshot\nExecStart=" + oneLine(exec) + "\n";
}

std::optional<std::string> SystemdUserTimer::timerSpan(const std::string& interval) {
  // The shortest text that can pass has four characters, such as "PT5M".
  if (interval.size() < 4 || interval.compare(0, 2, "PT") != 0 || interval.back() != 'M') return std::nullopt;
  // "PT15M" has 5 characters, so the 2 from position 2 on are taken: "15".
  const std::string minutes = interval.substr(2, interval.size() - 3);
  // Six digits at most keep std::stoul below from overflowing.
  if (minutes.size() > 6) return std::nullopt;
  for (const char c : minutes)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (std::stoul(minutes) == 0) return std::nullopt;
  // Going through the number drops leading zeros: "PT05M" gives "5min".
  return std::to_string(std::stoul(minutes)) + "min";
}

std::string SystemdUserTimer::timerText(const std::string& unit, const std::string& span) {
  // OnActiveSec brings the first run. OnUnitActiveSec counts from the service's last activation,
  // so alone it would not start a service that has not run yet.
  return "[Unit]\nDescription=Starts " + unit + ".service every " + span + "\n\n[Timer]\nOnActiveSec=" + span +
         "\nOnUnitActiveSec=" + span + "\nUnit=" + unit + ".service\n\n[Install]\nWantedBy=timers.target\n";
}

std::string SystemdUserTimer::unitPath(const std::string& taskName, const char* kind) const {
  return unitFolder_ + "/" + unitName(taskName) + "." + kind;
}

bool SystemdUserTimer::install(const std::string& taskName, const ScheduledTaskDefinition& task) {
  const auto span = timerSpan(task.interval);
  // The interval is checked before anything is written, so an unusable one leaves older units of
  // this task as they were.
  if (!span || createFolders(unitFolder_, 0700) != 0) return false;
  const std::string unit = unitName(taskName);
  // The steps run in this order and stop at the first failure. Both files are then deleted,
  // including those that an earlier install left under the same name.
  if (replaceFileAtomically(unitPath(taskName, "service"), serviceText(task)) == 0 &&
      replaceFileAtomically(unitPath(taskName, "timer"), timerText(unit, *span)) == 0 &&
      systemctl({"--user", "daemon-reload"}) == 0 && setEnabled(taskName, task.enabled))
    return true;
  // What the manager refused is not left for its next start to find.
  for (const char* kind : {"timer", "service"}) ::unlink(unitPath(taskName, kind).c_str());
  return false;
}

bool SystemdUserTimer::setEnabled(const std::string& taskName, bool enabled) {
  // "--now" also starts or stops the timer at once; without it the change would wait for the next
  // start of timers.target.
  return systemctl({"--user", enabled ? "enable" : "disable", "--now", unitName(taskName) + ".timer"}) == 0;
}

bool SystemdUserTimer::remove(const std::string& taskName) {
  // The timer is disabled while its unit file still exists, as systemctl needs the file to find
  // what enabling set up.
  if (exists(taskName) && !setEnabled(taskName, false)) return false;
  // A file that is already gone is no failure, so removing can be repeated after it stopped
  // halfway.
  for (const char* kind : {"timer", "service"})
    if (::unlink(unitPath(taskName, kind).c_str()) != 0 && errno != ENOENT) return false;
  return systemctl({"--user", "daemon-reload"}) == 0;
}

bool SystemdUserTimer::exists(const std::string& taskName) const {
  struct stat timer {}, service {};
  return ::stat(unitPath(taskName, "timer").c_str(), &timer) == 0 &&
         ::stat(unitPath(taskName, "service").c_str(), &service) == 0;
}

int SystemdUserTimer::systemctl(const std::vector<std::string>& arguments, std::string* output) const {
  std::vector<std::string> words = {systemctl_};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the child has
  // been spawned.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int pipeEnds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of systemctl; the copy that dup2 makes as
  // descriptor 1 stays open there.
  if (output != nullptr && ::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  if (posix_spawn_file_actions_init(&actions) != 0 || posix_spawnattr_init(&attributes) != 0) {
    for (const int fd : pipeEnds)
      if (fd >= 0) ::close(fd);
    return -1;
  }
  // Only the output asked for is read; the rest goes nowhere. It starts with the default signal
  // actions and none blocked, as from a shell.
  for (const int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // File actions run in the order they were added, so the pipe takes the place of the /dev/null
  // opened as standard output just before.
  if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags posix_spawn would ignore the mask and the default actions set above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The write end is closed here first, or read would never see the end of the output. All output
  // is read before waitpid, since a child that fills the pipe would otherwise block and never end.
  if (output != nullptr) {
    ::close(pipeEnds[1]);
    char buffer[4096];
    for (;;) {
      // After a failed spawn no one writes, so the loop ends at once with nothing appended.
      const ssize_t got = spawned == 0 ? ::read(pipeEnds[0], buffer, sizeof buffer) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform
