/*
 * Reads the scripted answers from a JSON file and accepts only known members with known values.
 * Parsing throws at the first bad member, so a caller gets either a complete script or an
 * exception.
 */
#include "userhost/HostScript.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

namespace userhost {
namespace {

// The type is checked before the text because asString would turn a number or a boolean into a
// text instead of refusing it.
std::string answerOf(const Json::Value& value, const char* member, const char* yes, const char* no) {
  if (!value.isString() || (value.asString() != yes && value.asString() != no))
    throw std::runtime_error(std::string("the script's \"") + member + "\" is \"" + yes + "\" or \"" + no + "\"");
  return value.asString();
}

}  // namespace

HostScript HostScript::fromEnvironment() {
  const char* file = std::getenv("TESSARIN_USER_HOST_SCRIPT");
  // An empty variable counts as an unset one.
  if (file == nullptr || *file == '\0') return HostScript();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read the host script ") + file);
  return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

HostScript HostScript::parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject())
    throw std::runtime_error("the host script is not a JSON object");
  // Starts from the defaults and overwrites only what the file names: {"install": "yes"} gives
  // dialogs false, injection "no" and install "yes".
  HostScript script;
  for (const std::string& member : root.getMemberNames()) {
    const Json::Value& value = root[member];
    if (member == "dialogs") {
      if (!value.isBool()) throw std::runtime_error("the script's \"dialogs\" is true or false");
      script.dialogs = value.asBool();
    } else if (member == "injection") {
      script.injection = answerOf(value, "injection", "yes", "no");
    } else if (member == "install") {
      script.install = answerOf(value, "install", "yes", "cancel");
    } else {
      throw std::runtime_error("the host script has an unknown member \"" + member + "\"");
    }
  }
  return script;
}

}  // namespace userhost
