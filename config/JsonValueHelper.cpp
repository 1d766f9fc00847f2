#include "config/JsonValueHelper.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "config/LogLineMask.h"
#include "config/SecretMask.h"
#include "platform/JsonStorableText.h"
#include "logging/Logger.h"

JsonValueHelper::JsonValueHelper() : log_(logger::get_logger("JsonValueHelper")) {}

JsonValueHelper::JsonValueHelper(std::function<bool(const std::string&)> isSecretName)
    : log_(logger::get_logger("JsonValueHelper")), isSecretName_(std::move(isSecretName)) {}

const Json::Value* JsonValueHelper::findMember(const Json::Value& value, const std::string& key) {
  if (!value.isObject()) return nullptr;
  return value.find(key.data(), key.data() + key.size());
}

Json::Value JsonValueHelper::getMember(const Json::Value& value, const std::string& key,
                                       const Json::Value& defaultValue) const {
  const Json::Value* member = findMember(value, key);
  return member ? *member : defaultValue;
}

void JsonValueHelper::warnKind(const Json::Value& member, const std::string& key, const char* kind,
                               const std::string& defaultText) const {
  // The value of a secret member is never shown, whatever its kind.
  if (!log_->is_enabled(logger::warning)) return;
  std::string shown;
  if (isSecretName_)
    shown = isSecretName_(key) ? std::string("******") : config::maskValueForLogLine(member, isSecretName_);
  else
    shown = config::isSecretKey(key) ? std::string("******") : compactLine(member);
  log_->warning("json value \"", shown, "\" for key \"", key, "\" is not ", kind, ". Using default: ", defaultText);
}

std::string JsonValueHelper::getString(const Json::Value& value, const std::string& key,
                                       const std::string& defaultValue) const {
  const Json::Value* member = findMember(value, key);
  if (!member) return defaultValue;
  if (member->isString()) return member->asString();
  warnKind(*member, key, "a string", defaultValue);
  return defaultValue;
}

bool JsonValueHelper::getBool(const Json::Value& value, const std::string& key, bool defaultValue) const {
  const Json::Value* member = findMember(value, key);
  if (!member) return defaultValue;
  if (member->isBool()) return member->asBool();
  if (member->isString()) {
    const std::string text = lowerCase(member->asString());
    if (text == "true") return true;
    if (text == "false") return false;
    return defaultValue;
  }
  warnKind(*member, key, "a boolean", defaultValue ? "1" : "0");
  return defaultValue;
}

float JsonValueHelper::getFloat(const Json::Value& value, const std::string& key, float defaultValue) const {
  const Json::Value* member = findMember(value, key);
  if (!member) return defaultValue;
  switch (member->type()) {
    case Json::realValue: {
      // A double beyond the float range has no float value; it reads as the infinity of its sign.
      const double d = member->asDouble();
      if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
      if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    case Json::intValue:
      return static_cast<float>(member->asInt64());
    case Json::uintValue:
      return static_cast<float>(member->asUInt64());
    default:
      warnKind(*member, key, "a float decimal number", floatText(defaultValue));
      return defaultValue;
  }
}

std::uint64_t JsonValueHelper::getUInt(const Json::Value& value, const std::string& key,
                                       std::uint64_t defaultValue) const {
  const Json::Value* member = findMember(value, key);
  if (!member) return defaultValue;
  if (member->type() == Json::uintValue) return member->asUInt64();
  if (member->type() == Json::intValue && member->asInt64() >= 0) return static_cast<std::uint64_t>(member->asInt64());
  warnKind(*member, key, "an unsigned integer", std::to_string(defaultValue));
  return defaultValue;
}

std::uint64_t JsonValueHelper::limited(const Json::Value& value, const std::string& key, std::uint64_t defaultValue,
                                       std::uint64_t limit, const char* bits) const {
  const std::uint64_t number = getUInt(value, key, defaultValue);
  if (number <= limit) return number;
  if (log_->is_enabled(logger::warning))
    log_->warning("json value \"", number, "\" for key \"", key, "\" is not a ", bits,
                  " bit unsigned integer. Using default: ", defaultValue);
  return defaultValue;
}

std::uint32_t JsonValueHelper::getUInt32(const Json::Value& value, const std::string& key,
                                         std::uint32_t defaultValue) const {
  return static_cast<std::uint32_t>(limited(value, key, defaultValue, 0xFFFFFFFFull, "32"));
}

std::uint16_t JsonValueHelper::getUInt16(const Json::Value& value, const std::string& key,
                                         std::uint16_t defaultValue) const {
  return static_cast<std::uint16_t>(limited(value, key, defaultValue, 0xFFFFull, "16"));
}

std::vector<std::string> JsonValueHelper::getStringArray(const Json::Value& value, const std::string& key,
                                                         const std::vector<std::string>& defaultValue) const {
  const Json::Value member = getMember(value, key, Json::Value(""));
  if (member.isArray() && member.size() > 0) {
    std::vector<std::string> result;
    for (const Json::Value& element : member) {
      if (element.isString()) {
        result.push_back(element.asString());
      } else if (log_->is_enabled(logger::warning)) {
        log_->warning("discarding non-string array value \"", compactLine(element), "\" for json key \"", key, "\"");
      }
    }
    return result;
  }
  if (member.isArray() || member.isNull()) {
    if (log_->is_enabled(logger::info)) log_->info("json value for key \"", key, "\" is empty. Using default.");
  } else if (log_->is_enabled(logger::warning)) {
    log_->warning("json value \"", compactLine(member), "\" for key \"", key, "\" is not an array. Using default.");
  }
  return defaultValue;
}

Json::Value JsonValueHelper::toJsonArray(const std::vector<std::string>& texts) {
  Json::Value array;  // null stays null for an empty list
  for (const std::string& text : texts) array.append(Json::Value(text));
  return array;
}

namespace {

// The byte offset of the reader's first error, from the "Line L, Column C" of its message; the reader
// counts a line break as LF, CR or CR LF and columns in bytes from 1. The text's length when the
// message names no place.
std::size_t errorOffset(const std::string& text, const std::string& errors) {
  unsigned long line = 0, column = 0;
  const std::size_t at = errors.find("Line ");
  if (at == std::string::npos || std::sscanf(errors.c_str() + at, "Line %lu, Column %lu", &line, &column) != 2 ||
      line == 0 || column == 0)
    return text.size();
  std::size_t start = 0;
  for (unsigned long current = 1; current < line && start < text.size(); ++current) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) return text.size();
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return std::min(text.size(), start + column - 1);
}

}  // namespace

bool JsonValueHelper::parseText(const std::string& text, Json::Value& root, bool keepComments) {
  std::string failure;
  return parseText(text, root, keepComments, failure);
}

bool JsonValueHelper::parseText(const std::string& text, Json::Value& root, bool keepComments, std::string& failure) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = keepComments;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const std::string length = std::to_string(text.size()) + " bytes, not JSON";
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return true;
    failure = length + " at byte " + std::to_string(errorOffset(text, errors));
  } catch (const Json::Exception&) {
    failure = length + ", nested too deeply";  // deeper than the reader's stack limit
  }
  return false;
}

std::string JsonValueHelper::styledText(const Json::Value& value) {
  // The styled writer's layout is the stored form of the configuration file; its newer stream
  // counterpart lays out arrays and the final line break differently.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

namespace {

// A JSON string literal of `text` as it stands: only '"', '\' and control characters escaped, every
// other byte (not UTF-8 ones included) written unchanged, which the reader takes back unchanged.
std::string rawLiteral(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Replaces, in `value`, every text that the styled writer would change by a placeholder (`prefix` and
// a number), remembering the original; comments stay where they are.
void replaceUnstorable(Json::Value& value, const std::string& prefix, std::vector<std::string>& originals) {
  const auto placeholder = [&](const std::string& original) {
    originals.push_back(original);
    return prefix + std::to_string(originals.size() - 1);
  };
  if (value.isString()) {
    const std::string text = value.asString();
    if (platform::unstorableReason(text, false, platform::NulInNames::cut).empty()) return;
    Json::Value replaced(placeholder(text));
    value.swapPayload(replaced);
  } else if (value.isArray()) {
    for (Json::Value& element : value) replaceUnstorable(element, prefix, originals);
  } else if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      replaceUnstorable(value[name], prefix, originals);
      if (platform::unstorableReason(name, true, platform::NulInNames::cut).empty()) continue;
      Json::Value moved;
      value.removeMember(name.data(), name.data() + name.size(), &moved);
      value[placeholder(name)] = std::move(moved);
    }
  }
}

}  // namespace

namespace {

// Whether a comment ends in a blank or a tab, anywhere in the value.
bool hasBlankEndedComment(const Json::Value& value) {
  for (const Json::CommentPlacement placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
    if (!value.hasComment(placement)) continue;
    const std::string comment = value.getComment(placement);
    if (!comment.empty() && (comment.back() == ' ' || comment.back() == '\t')) return true;
  }
  if (value.isArray() || value.isObject())
    for (const Json::Value& child : value)
      if (hasBlankEndedComment(child)) return true;
  return false;
}

// Removes the blanks and tabs that end a comment. The styled writer takes a text that ends in a blank
// for one already indented, so after such a comment it wrote the next member, or the closing brace,
// on the comment's own line: the member was lost at the next read, or the file no longer parsed.
void trimCommentEnds(Json::Value& value) {
  for (const Json::CommentPlacement placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
    if (!value.hasComment(placement)) continue;
    std::string comment = value.getComment(placement);
    const std::size_t end = comment.find_last_not_of(" \t");
    comment.erase(end == std::string::npos ? 0 : end + 1);
    value.setComment(comment, placement);
  }
  if (value.isArray() || value.isObject())
    for (Json::Value& child : value) trimCommentEnds(child);
}

}  // namespace

std::string JsonValueHelper::styledTextKeepingBytes(const Json::Value& value) {
  const bool unstorable = !platform::findUnstorableText(value, platform::NulInNames::cut).empty();
  const bool comments = hasBlankEndedComment(value);
  if (!unstorable && !comments) return styledText(value);
  Json::Value copy = value;
  if (comments) trimCommentEnds(copy);
  if (!unstorable) return styledText(copy);
  // A placeholder that no text of the value holds, so that each one is found exactly where it stands.
  const std::string plain = styledText(copy);
  std::string prefix;
  for (unsigned n = 0; prefix.empty() || plain.find(prefix) != std::string::npos; ++n)
    prefix = "kept-text-" + std::to_string(n) + "-";
  std::vector<std::string> originals;
  replaceUnstorable(copy, prefix, originals);
  std::string text = styledText(copy);
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const std::string quoted = "\"" + prefix + std::to_string(i) + "\"";
    const std::size_t at = text.find(quoted);
    if (at != std::string::npos) text.replace(at, quoted.size(), rawLiteral(originals[i]));
  }
  return text;
}

std::string JsonValueHelper::compactText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

std::string JsonValueHelper::compactLine(const Json::Value& value) {
  std::string text = compactText(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The writer escapes the bytes below 0x20 but leaves DEL as it is; in a log line it is a control
  // character too. It can stand only inside a string, where its escape reads back as the same text.
  for (std::size_t at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at + 6))
    text.replace(at, 1, "\\u007f");
  return text;
}

std::string JsonValueHelper::floatText(float value) {
  char buffer[512];  // "%f" of the largest float has 39 digits before the point
  std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
  return buffer;
}

std::string JsonValueHelper::lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
