#pragma once
// UserHost: the stand-in for the desktop user interface's use of the user library, in the order the
// user interface drives it:
//
//   start-up    (unless manual) registerAll and startLog; the controller made with its name; the
//               by-pass of the page's file check when asked; initCurrentAppBasePath; initialize;
//               setHandlers (the callback objects made, connected and installed: HostCallbacks.h); start
//   commands    one JSON object per line, {"call": <name>, ...arguments}, each answered with one line
//               {"event": "answer", "call", "value", "reports"}; see kCommands in UserHost.cpp
//   shut-down   stop and cleanup; the three handlers removed while the modules exist; finalize; the
//               controller and the callback objects deleted; then the log delegate; unregister when
//               registerAll was made. Only what exists is taken down, so a manual run ends in order
//               whatever it reached.
//
// Each step is journalled as {"event": "step", "call", "value", "reports"}; every report of the
// library's exception callbacks also as {"event": "report", "kind", "message", "parameter"} when it is
// made. Values: numbers and booleans as JSON numbers and booleans, texts as strings, a null text null.
// Runs on one thread; the library's own threads reach only the journal.

#include <functional>
#include <map>
#include <string>

#include <json/value.h>

#include <memory>

#include "userhost/HostCallbacks.h"
#include "userhost/HostJournal.h"
#include "userhost/HostLibrary.h"
#include "userhost/HostScript.h"

namespace userhost {

class UserHost {
 public:
  struct Options {
    bool manual = false;           // no start-up steps: the commands drive everything
    std::string name = "TessarinUser";  // the log's name: Logs/<name>.log
    // The controller's logger: a name of its own, so that it is made once the log has started and
    // writes at the log's level from the start (the log's own logger exists before).
    std::string controllerName = "UserProcessController";
    bool byPassInjection = false;  // setByPassInjection(true) in the start-up
    HostScript script;             // the answers to the library's prompts
  };

  UserHost(HostLibrary& library, HostJournal& journal, Options options);
  ~UserHost();

  void startUp();
  // Runs one command line and answers it; false when it was "quit".
  bool command(const std::string& line);
  void shutDown();

  // The journal line of one report of the library's exception callbacks.
  static Json::Value reportLine(const Report& report);

 private:
  using Command = std::function<Json::Value(const Json::Value& arguments)>;

  // Runs `call`, then journals its value and the reports it made as `event`.
  Json::Value perform(const std::string& event, const std::string& call, const Json::Value& arguments);
  Json::Value dispatch(const std::string& call, const Json::Value& arguments);
  void step(const std::string& call, const Json::Value& arguments = Json::Value(Json::objectValue));

  void* controllerBase() const;
  void requireController() const;
  void requireLog() const;
  HostCallbacks& requireCallbacks() const;
  // A new user command of `arguments`' "type" with its "values" (texts) set.
  void* commandOf(const Json::Value& arguments) const;

  HostLibrary& library_;
  HostJournal& journal_;
  const Options options_;
  std::map<std::string, Command> commands_;
  void* registration_ = nullptr;  // ContainerRegistrationWindows
  void* log_ = nullptr;           // LogDelegateWindows
  void* controller_ = nullptr;    // ProcessControllerClientWin
  std::unique_ptr<HostCallbacks> callbacks_;
};

}  // namespace userhost
