/*
 * Drives the library through a table of named calls, filled in the constructor; each entry takes
 * JSON arguments and returns a JSON value. Table calls from start-up, shut-down steps and the
 * driving program share one path: perform runs the entry, turns an exception into an error line
 * and attaches the thread's reports. The entries share the controller, log, registration and
 * callback objects, so order matters: newController comes before setHandlers and the phases,
 * startLog before the log writers, and setHandlers before publishing.
 */
#include "userhost/UserHost.h"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <json/reader.h>

namespace userhost {
namespace {

// A text argument: absent or null passes a null text.
std::optional<std::string> textArgument(const Json::Value& arguments, const char* name) {
  // For a missing member the const operator[] gives a null value, so both cases meet in the next
  // check.
  const Json::Value& value = arguments[name];
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) throw std::invalid_argument(std::string("\"") + name + "\" is not a text");
  return value.asString();
}

// The pointer is valid only as long as the optional it came from.
const char* pointerOf(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

Json::Value textValue(const std::optional<std::string>& text) { return text ? Json::Value(*text) : Json::Value(); }

// UTF-8 to UTF-16; the host's own texts are well-formed, anything else becomes U+FFFD.
std::u16string utf16Of(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The high bits of the lead byte give the sequence length: 0xE2 >> 4 is 0xE, so three bytes.
    // Zero marks a continuation byte in lead position or an impossible lead.
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // The length is checked against the end first, so the loop below never reads past the text.
    bool valid = length != 0 && i + static_cast<std::size_t>(length) <= utf8.size();
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      // Only one byte is skipped, so decoding resumes at the next possible lead. A text cut off
      // after E2 82 gives two U+FFFD, one for each byte.
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // Splits the code into a surrogate pair. U+1F600 leaves 0xF600; its upper ten bits 0x3D give
      // 0xD83D and its lower ten bits 0x200 give 0xDE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

// A null message or parameter stays JSON null, so it can be told apart from an empty text.
Json::Value UserHost::reportLine(const Report& report) {
  Json::Value line(Json::objectValue);
  line["event"] = "report";
  line["kind"] = report.kind;
  line["message"] = textValue(report.message);
  line["parameter"] = textValue(report.parameter);
  return line;
}

// Exports passed to phase or listed in the tables are looked up here, so a missing one makes the
// constructor throw. Those named inside a lambda body are looked up when the call runs, and
// perform turns a missing one into an error line.
UserHost::UserHost(HostLibrary& library, HostJournal& journal, Options options)
    : library_(library), journal_(journal), options_(std::move(options)) {
  // The entries keep a reference to the library object itself, which must therefore outlive this
  // host.
  auto& lib = library_;
  // Wraps an exported function on the base class as a table entry. The function is fixed now, but
  // the controller pointer is fetched at each call, because the controller is made later and may
  // be replaced.
  auto phase = [this](int32_t (*run)(void*)) {
    return [this, run](const Json::Value&) {
      requireController();
      return Json::Value(run(controllerBase()));
    };
  };
  commands_ = {
      {"registerAll",
       [this, &lib](const Json::Value&) {
         // The registration object is made once and reused; registerAll itself runs at each call.
         if (registration_ == nullptr) registration_ = CALL(lib, CSharp_new_ContainerRegistrationWindows)();
         if (registration_ != nullptr) CALL(lib, CSharp_ContainerRegistrationWindows_registerAll)(registration_);
         return Json::Value();
       }},
      {"unregister",
       [&lib](const Json::Value&) {
         CALL(lib, CSharp_ContainerRegistrationWindows_unregister)();
         return Json::Value();
       }},
      {"startLog",
       [this, &lib](const Json::Value&) {
         if (log_ == nullptr) log_ = CALL(lib, CSharp_new_LogDelegateWindows)(options_.name.c_str());
         if (log_ != nullptr) CALL(lib, CSharp_LogDelegateWindows_startLog)(log_);
         return Json::Value();
       }},
      {"newController",
       [this, &lib](const Json::Value& arguments) {
         // One controller at a time: deleteController has to run before another can be made.
         if (controller_ != nullptr) throw std::logic_error("a controller exists already");
         // Three cases: no "name" uses the configured name, an explicit null passes a null
         // pointer, and a text is converted to UTF-16.
         const Json::Value name = arguments.isMember("name") ? arguments["name"] : Json::Value(options_.controllerName);
         if (!name.isNull() && !name.isString()) throw std::invalid_argument("\"name\" is not a text");
         // Held in a local so that the buffer outlives the constructor call that reads it.
         const std::u16string wide = name.isNull() ? std::u16string() : utf16Of(name.asString());
         controller_ = CALL(lib, CSharp_new_ProcessControllerClientWin)(name.isNull() ? nullptr : wide.c_str());
         return Json::Value(controller_ != nullptr);
       }},
      {"deleteController",
       [this, &lib](const Json::Value&) {
         CALL(lib, CSharp_delete_ProcessControllerClientWin)(controller_);
         // Cleared so that requireController refuses later calls and newController is allowed
         // again.
         controller_ = nullptr;
         return Json::Value();
       }},
      {"setByPassInjection",
       [this, &lib](const Json::Value& arguments) {
         requireController();
         // The setter belongs to the base class, so it needs the pointer the library converts to
         // that class.
         void* client = CALL(lib, CSharp_ProcessControllerClientWin_SWIGUpcast)(controller_);
         // A missing "value" reads as false and passes 0.
         CALL(lib, CSharp_ProcessControllerClient_setByPassInjection)(client, arguments["value"].asBool() ? 1 : 0);
         return Json::Value();
       }},
      {"initialize", phase(CALL(lib, CSharp_ProcessControllerBase_initialize))},
      {"start", phase(CALL(lib, CSharp_ProcessControllerBase_start))},
      {"stop", phase(CALL(lib, CSharp_ProcessControllerBase_stop))},
      {"cleanup", phase(CALL(lib, CSharp_ProcessControllerBase_cleanup))},
      {"finalize", phase(CALL(lib, CSharp_ProcessControllerBase_finalize))},
      {"getState", phase(CALL(lib, CSharp_ProcessControllerBase_getState))},
      {"stateToString",
       [&lib](const Json::Value& arguments) {
         return textValue(HostLibrary::takeText(CALL(lib, CSharp_ProcessControllerBase_stateToString)(
             static_cast<int32_t>(arguments["state"].asInt()))));
       }},
      {"isDebugModeEnabled",
       [&lib](const Json::Value&) { return Json::Value(CALL(lib, CSharp_LogDelegateWindows_isDebugModeEnabled)() != 0); }},
      {"getLogPath",
       [&lib](const Json::Value&) { return textValue(HostLibrary::takeText(CALL(lib, CSharp_LogDelegateWindows_getLogPath)())); }},
  };
  const std::pair<const char*, void (*)(void*, const char*)> writers[] = {
      {"logError", CALL(lib, CSharp_LogDelegateWindows_logError)},
      {"logWarning", CALL(lib, CSharp_LogDelegateWindows_logWarning)},
      {"logInfo", CALL(lib, CSharp_LogDelegateWindows_logInfo)},
      {"logDebug", CALL(lib, CSharp_LogDelegateWindows_logDebug)},
      {"logTrace", CALL(lib, CSharp_LogDelegateWindows_logTrace)},
  };
  commands_["setHandlers"] = [this](const Json::Value&) {
    requireController();
    // The callback objects are made once, but install runs each time, so a controller made later
    // can get the same handlers by another setHandlers.
    if (!callbacks_) callbacks_ = std::make_unique<HostCallbacks>(library_, journal_, options_.script);
    callbacks_->install(controller_);
    return Json::Value();
  };
  // More user commands for the notifier facade (a test's view of what is published).
  commands_["watch"] = [this, &lib](const Json::Value& arguments) {
    CALL(lib, CSharp_EventNotifierWin_subscribe)(requireCallbacks().notifier(), arguments["type"].asInt());
    return Json::Value();
  };
  const std::pair<const char*, void (*)(void*, void*)> notifierCalls[] = {
      {"publish", CALL(lib, CSharp_EventNotifierWin_publish)},
      {"sendRequest", CALL(lib, CSharp_EventNotifierWin_sendRequest)},
  };
  for (const auto& [call, send] : notifierCalls) {
    // The init-capture copies the function pointer; a structured binding cannot be captured by its
    // plain name before C++20.
    commands_[call] = [this, send = send](const Json::Value& arguments) {
      void* notifier = requireCallbacks().notifier();
      void* command = commandOf(arguments);
      send(notifier, command);
      // The id must be read before the command is deleted on the next line.
      Json::Value id = textValue(HostLibrary::takeText(CALL(library_, CSharp_UserCommandMessage_getId)(command)));
      CALL(library_, CSharp_delete_UserCommandMessage)(command);
      return id;
    };
  }
  // A page's request handed to the API event handler, as the API transfer adapter does.
  commands_["pageRequest"] = [this, &lib](const Json::Value& arguments) {
    void* handler = requireCallbacks().apiHandler();
    void* request = CALL(lib, CSharp_new_SessionMessage__SWIG_0)();
    // The five common fields are set through the base pointer, the session through the derived
    // one.
    void* base = CALL(lib, CSharp_SessionMessage_SWIGUpcast)(request);
    const std::pair<const char*, void (*)(void*, const char*)> fields[] = {
        {"context", CALL(lib, CSharp_message_context_set)},   {"originator", CALL(lib, CSharp_message_originator_set)},
        {"messageid", CALL(lib, CSharp_message_messageid_set)}, {"type", CALL(lib, CSharp_message_type_set)},
        {"content", CALL(lib, CSharp_message_content_set)}};
    // A missing field reads as an empty text, so the setters never get null.
    for (const auto& [name, set] : fields) set(base, arguments[name].asString().c_str());
    CALL(lib, CSharp_SessionMessage_session_set)(request, arguments["session"].asString().c_str());
    CALL(lib, CSharp_ApiEventHandler_handleApiGuiEvent)(handler, request);
    // The host made the request, so it deletes it, once the handler has returned.
    CALL(lib, CSharp_delete_SessionMessage)(request);
    return Json::Value();
  };
  // Each setter passes the host's handler, or null before setHandlers made them.
  struct Setter {
    const char* call;
    void (*set)(void*, void*);
    void* (HostCallbacks::*handler)() const;
  };
  const Setter setters[] = {
      {"setSessionEventHandler", CALL(lib, CSharp_ProcessControllerClientWin_setSessionEventHandler),
       &HostCallbacks::sessionHandler},
      {"setSystemStatusEventHandler", CALL(lib, CSharp_ProcessControllerClientWin_setSystemStatusEventHandler),
       &HostCallbacks::statusHandler},
      {"setApiEventHandler", CALL(lib, CSharp_ProcessControllerClientWin_setApiEventHandler), &HostCallbacks::apiHandler},
  };
  for (const Setter& setter : setters) {
    commands_[setter.call] = [this, setter](const Json::Value&) {
      requireController();
      setter.set(controller_, callbacks_ ? (callbacks_.get()->*setter.handler)() : nullptr);
      return Json::Value();
    };
  }
  // Operations of the controller without arguments or result.
  const std::pair<const char*, void (*)(void*)> controllerCalls[] = {
      {"removeSessionEventHandler", CALL(lib, CSharp_ProcessControllerClientWin_removeSessionEventHandler)},
      {"removeSystemStatusEventHandler", CALL(lib, CSharp_ProcessControllerClientWin_removeSystemStatusEventHandler)},
      {"removeApiEventHandler", CALL(lib, CSharp_ProcessControllerClientWin_removeApiEventHandler)},
      {"initCurrentAppBasePath", CALL(lib, CSharp_ProcessControllerClientWin_initCurrentAppBasePath)},
  };
  for (const auto& [call, run] : controllerCalls) {
    commands_[call] = [this, run = run](const Json::Value&) {
      requireController();
      run(controller_);
      return Json::Value();
    };
  }
  for (const auto& [call, write] : writers) {
    commands_[call] = [this, write = write](const Json::Value& arguments) {
      requireLog();
      // The temporary optional lives until the end of this statement, so the pointer stays valid
      // for the whole call.
      write(log_, pointerOf(textArgument(arguments, "text")));
      return Json::Value();
    };
  }
}

// The raw library pointers are released by shutDown, not here.
UserHost::~UserHost() = default;

HostCallbacks& UserHost::requireCallbacks() const {
  if (!callbacks_) throw std::logic_error("no callback objects: setHandlers first");
  return *callbacks_;
}

// Builds a new command that the caller must delete. "values" is ignored unless it is an object,
// and "payload" unless it is a text; the payload is set after the values.
void* UserHost::commandOf(const Json::Value& arguments) const {
  void* command = CALL(library_, CSharp_new_UserCommandMessage__SWIG_1)(static_cast<int32_t>(arguments["type"].asInt()));
  const Json::Value& values = arguments["values"];
  if (values.isObject()) {
    for (const std::string& key : values.getMemberNames())
      CALL(library_, CSharp_UserCommandMessage_setValue)(command, key.c_str(), values[key].asString().c_str());
  }
  if (arguments["payload"].isString())
    CALL(library_, CSharp_UserCommandMessage_setPayload)(command, arguments["payload"].asString().c_str());
  return command;
}

// Two conversions, from the Windows client to the client and from there to the base, each done by
// the library because only it knows the class layout. The callers check for a null controller
// first.
void* UserHost::controllerBase() const {
  void* client = CALL(library_, CSharp_ProcessControllerClientWin_SWIGUpcast)(controller_);
  return CALL(library_, CSharp_ProcessControllerClient_SWIGUpcast)(client);
}

void UserHost::requireController() const {
  if (controller_ == nullptr) throw std::logic_error("no controller: newController first");
}

void UserHost::requireLog() const {
  if (log_ == nullptr) throw std::logic_error("no log delegate: startLog first");
}

Json::Value UserHost::dispatch(const std::string& call, const Json::Value& arguments) {
  // find is used because operator[] would add an empty entry for an unknown name.
  const auto found = commands_.find(call);
  if (found == commands_.end()) throw std::invalid_argument("unknown call \"" + call + "\"");
  return found->second(arguments);
}

// Runs one call and describes its outcome as a line. An exception changes "event" to "error" but
// keeps "call", so the failed call can still be recognised.
Json::Value UserHost::perform(const std::string& event, const std::string& call, const Json::Value& arguments) {
  Json::Value line(Json::objectValue);
  line["event"] = event;
  line["call"] = call;
  try {
    line["value"] = dispatch(call, arguments);
  } catch (const std::exception& e) {
    line["event"] = "error";
    line["error"] = e.what();
  }
  Json::Value reports(Json::arrayValue);
  // Taken even after an exception, so that this call's reports do not slip into the next line.
  // Reports made on other threads stay in those threads' lists and are not attached here.
  for (const Report& report : HostLibrary::takeReports()) reports.append(reportLine(report));
  line["reports"] = reports;
  return line;
}

// A failing step is journalled as an error and does not stop the steps after it.
void UserHost::step(const std::string& call, const Json::Value& arguments) {
  journal_.record(perform("step", call, arguments));
}

// The order follows what the entries require: the controller exists before the phases and
// setHandlers, and the handlers are in place before start. If newController yields null, the later
// steps that need it become error lines. In manual mode the driving program makes these calls
// itself.
void UserHost::startUp() {
  if (options_.manual) return;
  step("registerAll");
  step("startLog");
  step("newController");
  if (options_.byPassInjection) {
    Json::Value on(Json::objectValue);
    on["value"] = true;
    step("setByPassInjection", on);
  }
  step("initCurrentAppBasePath");
  step("initialize");
  step("setHandlers");
  step("start");
}

// Returns whether the host should read on. A malformed line is answered with an error and does not
// end the session; only "quit" returns false.
bool UserHost::command(const std::string& line) {
  Json::Value request;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  // The order of the checks matters: the request is known to be an object before a member is
  // looked up by name.
  if (!Json::parseFromStream(builder, in, &request, &errors) || !request.isObject() || !request["call"].isString()) {
    Json::Value refused(Json::objectValue);
    refused["event"] = "error";
    refused["error"] = "a command is one JSON object with a text \"call\"";
    journal_.answer(refused);
    return true;
  }
  const std::string call = request["call"].asString();
  // Handled here and not in the table; it only answers, and shutting down is left to the caller.
  if (call == "quit") {
    Json::Value quit(Json::objectValue);
    quit["event"] = "answer";
    quit["call"] = "quit";
    journal_.answer(quit);
    return false;
  }
  // The whole request serves as the arguments, so they stand beside "call", as in {"call":
  // "watch", "type": 7}.
  journal_.answer(perform("answer", call, request));
  return true;
}

// Takes things down in the reverse of their dependencies: controller, callback objects, log,
// registration. Objects that were never made are skipped, so this also works after a partial
// start-up.
void UserHost::shutDown() {
  if (controller_ != nullptr) {
    step("stop");
    step("cleanup");
    // With a state other than 0 after cleanup, the handlers are detached before the controller is
    // finalized. This direct call bypasses perform, so reports it makes on this thread appear on
    // the line of the next step.
    if (CALL(library_, CSharp_ProcessControllerBase_getState)(controllerBase()) != 0) {
      step("removeSessionEventHandler");
      step("removeSystemStatusEventHandler");
      step("removeApiEventHandler");
    }
    step("finalize");
    step("deleteController");
  }
  // Comes after the controller's deletion, so the handlers stay alive while the controller can
  // still use them.
  callbacks_.reset();
  if (log_ != nullptr) {
    CALL(library_, CSharp_delete_LogDelegateWindows)(log_);
    log_ = nullptr;
  }
  if (registration_ != nullptr) {
    // Goes before the delete and through step, so that its reports are journalled.
    step("unregister");
    CALL(library_, CSharp_delete_ContainerRegistrationWindows)(registration_);
    registration_ = nullptr;
  }
  Json::Value ended(Json::objectValue);
  ended["event"] = "ended";
  journal_.record(ended);
}

}  // namespace userhost
