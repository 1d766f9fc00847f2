/*
 * Plays the agent on one control connection in three stages, each entered only when the one before
 * succeeded: the execute line, the package definition, then a loop of commands and heartbeats.
 * Lines taken from the peer go through core_.respond together with a callback that sends the
 * answer, if there is one. Departures from the expected dialogue are reported with core_.fault,
 * and most of them let the exchange go on; a failed read, send or respond ends it. What the
 * package says is stored in the shared session under its mutex.
 */
#include "tests/engine/transfer_server/AgentControl.h"

#include <cctype>

#include "tests/engine/transfer_server/LineText.h"
#include "tests/engine/transfer_server/ServerCore.h"

namespace {

using Clock = std::chrono::steady_clock;
using linetext::endsWith;
using linetext::quoted;
using linetext::startsWith;
using linetext::words;

}  // namespace

AgentControl::AgentControl(ServerCore& core, Connection& connection) : core_(core), connection_(connection) {}

// The session is created before anything is parsed because readPackage stores into it. Any number
// of "ZDX_" lines, even none, may come before the execute line; they get no answer.
void AgentControl::run(const std::string& firstLine) {
  core_.classify(connection_, Channel::control);
  session_ = core_.newSession(connection_);
  std::string line = firstLine;
  while (startsWith(line, "ZDX_")) {
    if (!core_.respond(connection_, &line, -1, [] { return true; })) return;
    if (core_.readLine(connection_, line) != ServerLink::Read::ok) return;
  }
  if (!startsWith(line, "execute ")) {
    core_.fault(connection_, "expected the execute line, got: " + line);
    return;
  }
  if (!startAgent(line) || !readPackage()) return;
  serveCommands();
}

bool AgentControl::startAgent(const std::string& executeLine) {
  // execute <agent> -<source|target> -sslauth serveronly -encryption <word> -slave -streams 2 -cleanlogs [<trace>]
  const std::vector<std::string> parts = words(executeLine);
  std::string encryption;
  // Stopping one word early means a trailing "-encryption" without a value leaves the word empty,
  // which is then refused as malformed.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "-encryption") encryption = parts[i + 1];
  const bool knownAgent = parts.size() > 2 && (parts[1] == "zdx_file_agnt" || parts[1] == "zdx_object_agnt");
  const bool knownRole = parts.size() > 2 && (parts[2] == "-source" || parts[2] == "-target");
  if (!knownAgent || !knownRole || (encryption != "high" && encryption != "none" && encryption != "off")) {
    core_.fault(connection_, "malformed execute line: " + executeLine);
    return false;
  }
  clientReceives_ = parts[2] == "-source";
  // A mismatch is reported but does not stop the agent; the word on the execute line is the one
  // acted on.
  if (encryption != connection_.itcWord)
    core_.fault(connection_, "execute encryption " + encryption + " after a connect line with " + connection_.itcWord);
  // The restart comes first, so both lines travel after it. "high" and "none" both restart TLS;
  // only "off" skips it.
  return core_.respond(connection_, &executeLine, -1, [&] {
    if (encryption != "off" && !core_.restartTls(connection_, encryption)) return false;
    return core_.sendLine(connection_, "#agent_do_heartbeats") && core_.sendLine(connection_, "#get_package");
  });
}

// Reads up to and including "End_Of_Transaction". That last line leaves the loop before the silent
// respond, because its answer is the group of start lines at the end.
bool AgentControl::readPackage() {
  std::string line;
  bool typeSeen = false;
  for (;;) {
    if (core_.readLine(connection_, line) != ServerLink::Read::ok) return false;
    core_.addPackageLine(line);
    if (line == "End_Of_Transaction") break;
    if (!core_.respond(connection_, &line, -1, [] { return true; })) return false;
    // Taken only after respond has returned, so the session is not locked during that call, and
    // released at the end of each pass, before the next blocking read. The fault calls below run
    // with it held and so must not lock this mutex.
    std::lock_guard<std::mutex> lock(session_->mutex);
    if (startsWith(line, "file_transfer_type ")) {
      const std::string type = line.substr(19);
      // "pull" has to go with "-source" and "push" with "-target". A type with neither ending is
      // reported and then handled as a push.
      const bool pull = endsWith(type, "pull");
      if (!pull && !endsWith(type, "push")) core_.fault(connection_, "unknown file_transfer_type " + type);
      if (pull != clientReceives_) core_.fault(connection_, "file_transfer_type " + type + " contradicts the execute role");
      session_->clientSends = !pull;
      typeSeen = true;
    } else if (startsWith(line, "tgt_directory ")) {
      session_->targetDirectory = quoted(line.substr(14));
    } else if (startsWith(line, "varvalue ")) {
      const std::vector<std::string> parts = words(line);
      // The first non-empty files value wins. It is cut from the raw line, not from the words,
      // because it may contain blanks: for varvalue files "a b" the cut is at 9 + 5 = 14, and
      // quoted then yields a b.
      if (parts.size() > 1 && (parts[1] == "files" || endsWith(parts[1], ".files")) && session_->files.empty())
        session_->files = quoted(line.substr(9 + parts[1].size()));
    }
  }
  if (!typeSeen) core_.fault(connection_, "package definition without file_transfer_type");
  return core_.respond(connection_, &line, -1, [&] {
    return core_.sendLine(connection_, "hostname: " + core_.options().hostName) &&
           core_.sendLine(connection_, "data_channel_port: " + std::to_string(session_->dataPort)) &&
           core_.sendLine(connection_, "#agent_started");
  });
}

// One thread both reads and beats, by using the time left until the next beat as the read's
// timeout. With an interval of 1000 ms and a line arriving after 400 ms, the next read waits about
// 600 ms. A negative limit means no limit. Once the beats are used up or the package is complete,
// the read waits without a timeout, and the loop runs on until the connection ends.
void AgentControl::serveCommands() {
  const auto interval = core_.options().heartbeatInterval;
  const int limit = core_.options().heartbeatLimit;
  int beats = 0;
  auto nextBeat = Clock::now() + interval;
  for (;;) {
    const bool beating = interval.count() > 0 && (limit < 0 || beats < limit) && !completed_;
    const auto wait = beating ? std::max(std::chrono::milliseconds(0),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(nextBeat - Clock::now()))
                              : ServerLink::forever;
    std::string line;
    const ServerLink::Read read = core_.readLine(connection_, line, wait);
    if (read == ServerLink::Read::timeout) {
      if (!core_.sendLine(connection_, "#agent_heartbeat")) return;
      ++beats;
      // Advancing from the planned time, not from now, keeps delays from adding up; a beat that is
      // overdue gets a wait of 0.
      nextBeat += interval;
      continue;
    }
    if (read != ServerLink::Read::ok) return;
    if (!onCommand(line)) return;
  }
}

// False means that respond failed and the connection is finished. An unexpected line is reported
// as a fault but does not by itself return false.
bool AgentControl::onCommand(const std::string& line) {
  const auto noAnswer = [] { return true; };
  // The engine ends an agent command whose text has its own newline with a second one.
  if (line.empty() || startsWith(line, "stats_update:")) return core_.respond(connection_, &line, -1, noAnswer);
  if (!startsWith(line, "command: ")) {
    core_.fault(connection_, "unexpected control line: " + line);
    return core_.respond(connection_, &line, -1, noAnswer);
  }
  // Agent commands are numbered 0, 1, 2, ... with the text right behind the number; the heartbeat
  // and the postpackage line travel without a number.
  std::size_t end = 9;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  const std::string command = line.substr(end);
  if (end > 9) {
    // Nine digits always fit an int, so stoi cannot overflow. A longer number becomes -1, which
    // never matches the number due and leaves the count unchanged.
    const int number = end - 9 <= 9 ? std::stoi(line.substr(9, end - 9)) : -1;
    if (number != nextCommand_)
      core_.fault(connection_, "command numbered " + line.substr(9, end - 9) + " where " +
                                   std::to_string(nextCommand_) + " was due: " + line);
    // Counting resumes from the number received, so one gap causes one fault: after 0, 2, 3 only
    // the 2 is reported.
    if (number >= 0) nextCommand_ = number + 1;
    if (!startsWith(command, "BROKERCMD ") && !startsWith(command, "setbwlimits "))
      core_.fault(connection_, "unknown agent command: " + line);
    return core_.respond(connection_, &line, -1, noAnswer);
  }
  if (command == "heartbeat") return core_.respond(connection_, &line, -1, noAnswer);
  if (!startsWith(command, "postpackage ")) {
    core_.fault(connection_, "unknown command: " + line);
    return core_.respond(connection_, &line, -1, noAnswer);
  }
  const std::string word = command.substr(12);
  if (word != "normal" && word != "error") core_.fault(connection_, "postpackage " + word);
  // A scripted completionCode overrides the word. Otherwise "normal" gives 0 and anything else 32,
  // including a word just reported as a fault.
  const int code = core_.options().completionCode ? *core_.options().completionCode : (word == "normal" ? 0 : 32);
  // Stops the heartbeats from the next pass of serveCommands on; later lines are still read and
  // handled.
  completed_ = true;
  core_.event(connection_, "complete " + std::to_string(code));
  return core_.respond(connection_, &line, -1,
                       [&] { return core_.sendLine(connection_, "command: complete " + std::to_string(code)); });
}
