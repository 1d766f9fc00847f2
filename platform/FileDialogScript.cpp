/*
 * Turns a script's JSON text into the list of showings that a replay works through.
 * parseFileDialogScript checks the outermost object and hands each list entry to showing, which
 * hands each step to step, and these use text and endResult for single values. Each level passes
 * down a growing description of its place, so a fault found deep inside can name it. Faults travel
 * up as ScriptFault and become the returned text at the top, and the caller's list is filled only
 * after the whole script has been read.
 */
#include "platform/FileDialogScript.h"

#include <memory>
#include <stdexcept>

#include <json/reader.h>
#include <json/value.h>

#include "platform/FileDialogBackend.h"

namespace platform {

namespace {

// A fault of the script; the text says where.
struct ScriptFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tests the type first because asString would also convert numbers and booleans, so a 5 where a
// path belongs would pass as "5".
std::string text(const Json::Value& value, const std::string& where) {
  if (!value.isString()) throw ScriptFault(where + " is not a text");
  return value.asString();
}

// Gives the names their dialog constants and takes a number as it stands. A string that is none of
// the three names falls through to the throw at the end, as does a number outside 32 bits.
std::int32_t endResult(const Json::Value& value, const std::string& where) {
  if (value.isString()) {
    const std::string name = value.asString();
    if (name == "ok") return kDialogOk;
    if (name == "cancel") return kDialogCancelled;
    if (name == "fail") return kDialogFailed;
  } else if (value.isInt()) {
    return value.asInt();
  } else if (value.isUInt()) {
    // Reached only above the signed range, since isInt has taken the rest. The bits are kept:
    // 4294967295 becomes -1, so a code can be written in its unsigned form.
    return static_cast<std::int32_t>(value.asUInt());
  }
  throw ScriptFault(where + " is not \"ok\", \"cancel\", \"fail\" or a 32-bit result code");
}

FileDialogStep step(const Json::Value& value, const std::string& where) {
  // With exactly one member, its name can serve as the kind of the step, and front() below has an
  // element to return.
  if (!value.isObject() || value.size() != 1) throw ScriptFault(where + " is not an object of one member");
  const std::string kind = value.getMemberNames().front();
  const Json::Value& argument = value[kind];
  // Faults in the argument name the kind too, as in: showing 1, step 2 "select" item 3 is not a
  // text.
  const std::string at = where + " \"" + kind + "\"";
  FileDialogStep result;
  if (kind == "folder") {
    result.kind = FileDialogStep::Kind::folder;
    result.folder = text(argument, at);
  } else if (kind == "select") {
    result.kind = FileDialogStep::Kind::select;
    if (!argument.isArray()) throw ScriptFault(at + " is not a list");
    // An empty list runs no turn and leaves items empty, which is a valid step. Positions are
    // counted from 1 in messages, from 0 in the JSON.
    for (Json::ArrayIndex i = 0; i < argument.size(); ++i)
      result.items.push_back(text(argument[i], at + " item " + std::to_string(i + 1)));
  } else if (kind == "button") {
    result.kind = FileDialogStep::Kind::button;
    if (!argument.isUInt()) throw ScriptFault(at + " is not a control id");
    result.controlId = argument.asUInt();
  } else if (kind == "hold") {
    result.kind = FileDialogStep::Kind::hold;
    // The step carries no data, so true is the one value taken; false is refused rather than read
    // as "do not hold".
    if (!argument.isBool() || !argument.asBool()) throw ScriptFault(at + " is not true");
  } else if (kind == "end") {
    result.kind = FileDialogStep::Kind::end;
    result.result = endResult(argument, at);
  } else {
    throw ScriptFault(where + ": unknown step \"" + kind + "\"");
  }
  return result;
}

// Each member may be left out: {} gives a showing with no steps, no chosen item and no failure.
// Members are told apart by name, so their order in the script has no effect.
FileDialogShowing showing(const Json::Value& value, const std::string& where) {
  if (!value.isObject()) throw ScriptFault(where + " is not an object");
  FileDialogShowing result;
  for (const std::string& name : value.getMemberNames()) {
    const Json::Value& member = value[name];
    if (name == "steps") {
      if (!member.isArray()) throw ScriptFault(where + " \"steps\" is not a list");
      for (Json::ArrayIndex i = 0; i < member.size(); ++i)
        result.steps.push_back(step(member[i], where + ", step " + std::to_string(i + 1)));
    } else if (name == "chosen") {
      result.chosen = text(member, where + " \"chosen\"");
    } else if (name == "fail") {
      result.fail = text(member, where + " \"fail\"");
      if (result.fail != "create" && result.fail != "subscribe" && result.fail != "options" && result.fail != "button")
        throw ScriptFault(where + " \"fail\" is not \"create\", \"subscribe\", \"options\" or \"button\"");
    } else {
      throw ScriptFault(where + ": unknown member \"" + name + "\"");
    }
  }
  return result;
}

}  // namespace

std::string parseFileDialogScript(const std::string& script, std::vector<FileDialogShowing>& showings) {
  showings.clear();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Without this a repeated member would silently replace the earlier one, and part of the script
  // would be lost unnoticed.
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // The reader's error text can run over several lines; only the first is kept. When there is no
    // line break, find gives npos and substr keeps the whole text.
    if (!reader->parse(script.data(), script.data() + script.size(), &root, &errors))
      return "not JSON: " + errors.substr(0, errors.find('\n'));
    if (!root.isObject() || root.size() != 1 || !root.isMember("showings") || !root["showings"].isArray())
      return "not an object of one member \"showings\", a list";
    const Json::Value& list = root["showings"];
    // Collected aside, so that a fault in the third showing does not leave the first two in the
    // caller's list.
    std::vector<FileDialogShowing> read;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) read.push_back(showing(list[i], "showing " + std::to_string(i + 1)));
    showings = std::move(read);
    return "";
  } catch (const ScriptFault& fault) {
    return fault.what();
  } catch (const std::exception& e) {  // nesting beyond the reader's limit, or no memory
    return std::string("not readable: ") + e.what();
  }
}

}  // namespace platform
