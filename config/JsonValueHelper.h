#pragma once
// Typed readers of one member of a JSON object. A member of the wrong kind gives a warning that names
// the key and the caller's default; no reader throws for any member kind or number size.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace logger {
class logger;
}

class JsonValueHelper {
 public:
  JsonValueHelper();
  // Warnings show no secret of this rule: a secret member's value is "******", and the secrets inside
  // any other value shown are masked (config::maskValueForLogLine).
  explicit JsonValueHelper(std::function<bool(const std::string&)> isSecretName);

  // The member `key` of an object value, else `defaultValue` (also for null and non-objects).
  Json::Value getMember(const Json::Value& value, const std::string& key, const Json::Value& defaultValue) const;

  std::string getString(const Json::Value& value, const std::string& key, const std::string& defaultValue) const;
  bool getBool(const Json::Value& value, const std::string& key, bool defaultValue) const;
  float getFloat(const Json::Value& value, const std::string& key, float defaultValue) const;
  std::uint64_t getUInt(const Json::Value& value, const std::string& key, std::uint64_t defaultValue) const;
  std::uint32_t getUInt32(const Json::Value& value, const std::string& key, std::uint32_t defaultValue) const;
  std::uint16_t getUInt16(const Json::Value& value, const std::string& key, std::uint16_t defaultValue) const;
  std::vector<std::string> getStringArray(const Json::Value& value, const std::string& key,
                                          const std::vector<std::string>& defaultValue) const;

  // A JSON array of the texts in order; an empty list gives null.
  static Json::Value toJsonArray(const std::vector<std::string>& texts);

  // Reads `text` as one JSON value, comments allowed (kept in the value only with `keepComments`).
  // False for a text that is not JSON, also for one nested deeper than the reader's limit (where the
  // reader throws); `root` is then unspecified. Never throws.
  static bool parseText(const std::string& text, Json::Value& root, bool keepComments);
  // The same; on failure `failure` describes the text for a log line by its length and the place where
  // reading failed, never by its content (the text may be anything a peer sent, secrets and line
  // breaks included): "<n> bytes, not JSON at byte <offset>", or "..., nested too deeply".
  static bool parseText(const std::string& text, Json::Value& root, bool keepComments, std::string& failure);

  // The styled writer's text of a value (three-blank indentation, keys sorted, a line break at the end).
  static std::string styledText(const Json::Value& value);
  // styledText, except that the texts the styled writer would change (strings and member names that
  // are not valid UTF-8, member names with a NUL byte: platform::findUnstorableText) are written as
  // they are, byte for byte, with only '"', '\' and control characters escaped; a JSON reader gives
  // them back unchanged. Members named so may stand elsewhere among their siblings. Comments lose the
  // blanks that end them (after one, the styled writer put the next member on the comment's line). For a
  // value without such texts or comments it is styledText.
  static std::string styledTextKeepingBytes(const Json::Value& value);
  // The compact writer's text of a value: one line, keys sorted, no comments, a line feed at the end.
  static std::string compactText(const Json::Value& value);
  // compactText without its closing line feed and with DEL escaped (\u007f): a value shown inside one
  // log line.
  static std::string compactLine(const Json::Value& value);

  // A float in the "%f" format, as the warnings show it.
  static std::string floatText(float value);

  // Per-character tolower in the current locale.
  static std::string lowerCase(std::string text);

  // The member when `value` is an object holding `key`, else nullptr.
  static const Json::Value* findMember(const Json::Value& value, const std::string& key);

 private:
  void warnKind(const Json::Value& member, const std::string& key, const char* kind,
                const std::string& defaultText) const;
  // Applies a size limit to getUInt's result.
  std::uint64_t limited(const Json::Value& value, const std::string& key, std::uint64_t defaultValue,
                        std::uint64_t limit, const char* bits) const;

  std::shared_ptr<logger::logger> log_;
  std::function<bool(const std::string&)> isSecretName_;  // empty: only "token" and "tokens" are hidden
};
