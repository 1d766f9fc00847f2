/*
 * Keeps the configuration as one JSON tree, root_, which load fills from the file and save writes
 * back whole, so members unknown to this code survive. initialize runs load, falls back to written
 * defaults and then applies the log levels. Getters replace a missing or unacceptable value by a
 * default. The token and setting writers save by themselves, while log-level changes wait for a
 * separate save. Tokens stay encrypted in the tree and are decrypted when read. The lock here
 * covers just the text of the last save error, not the tree.
 */
#include "config/JsonConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <json/reader.h>

#include "common/DateTime.h"
#include "common/FileReader.h"
#include "config/JsonValueHelper.h"
#include "common/JsonConfigObfuscator.h"
#include "common/WindowsConfigChecker.h"
#include "platform/AtomicFileReplace.h"
#include "platform/ErrorText.h"
#include "config/JsonConfigValidator.h"
#include "config/LogLineMask.h"
#include "config/SecretProperties.h"
#include "logging/Logger.h"
#include "platform/JsonStorableText.h"

// Neutral placeholders: every deployment sets its own portal and update hosts in the file.
const char* const JsonConfig::kDefaultRestServer = "tessarin.example.com";
const char* const JsonConfig::kDefaultUpdateUrl = "updates.tessarin.example.com";
const char* const JsonConfig::kDefaultAdminUrl = "https://developer.tessarin.example.com/REST/v1.0";

namespace {

// The rule by which the configuration's log lines hide values (the stored tokens among them).
bool isSecretText(const std::string& name) { return config::isSecretName(name); }

const char kTokens[] = "tokens";
const char kOverrides[] = "log-level-overrides";
// Overrides set aside under this key have no effect at start, because readLogLevelOverrides looks
// at kOverrides alone.
const char kOverridesBackup[] = "log-level-overrides-backup";

// Longest hours value taken as it is: one year. Longer periods are clamped to it so that the
// conversion to seconds cannot overflow.
constexpr float kMaxHours = 8760.0f;

// An override's member as text: null and absent read as "", booleans as "true" or "false";
// false for numbers, arrays and objects.
bool overrideText(const Json::Value& element, const char* key, std::string& text) {
  const Json::Value* member = JsonValueHelper::findMember(element, key);
  text.clear();
  // Absence counts as success with an empty text, so the caller passes over such an override
  // without a warning.
  if (!member || member->isNull()) return true;
  if (member->isString()) {
    text = member->asString();
    return true;
  }
  if (member->isBool()) {
    text = member->asBool() ? "true" : "false";
    return true;
  }
  return false;
}

}  // namespace

// Stores the path and makes the helpers; the configuration file is not read until load or
// initialize is called.
JsonConfig::JsonConfig(const fileops::FilePath& configPath)
    : obfuscator_(std::make_shared<JsonConfigObfuscator>()),
      log_(logger::get_logger("JsonConfig")),
      configPath_(configPath),
      validator_(std::make_shared<JsonConfigValidator>()) {}

JsonConfig::~JsonConfig() = default;

std::string JsonConfig::getConfigPath() const { return configPath_.getUtf8String(); }

// ---- loading and saving

bool JsonConfig::load() {
  if (log_->is_enabled(logger::trace)) log_->trace("loading configuration from ", getConfigPath());
  const std::string text = readFile();
  // An unreadable file and an empty one both end here, which makes initialize write the defaults.
  if (text.empty()) return false;
  return parse(text);
}

std::string JsonConfig::readFile() const {
  if (log_->is_enabled(logger::trace)) log_->trace("reading configuration");
  std::string text;
  // Cleared at each read and set for a file that does not exist; resetToDefault uses it to tell a
  // first start from a damaged file.
  missing_ = false;
  if (!FileReader(configPath_).read(text, false)) {
    struct stat status {};
    // Asked only after the read has failed. A path that exists but cannot be read, or one hidden
    // by a permission error, is not "missing" and gets the error line instead.
    missing_ = ::stat(getConfigPath().c_str(), &status) != 0 && errno == ENOENT;
    if (missing_) {
      if (log_->is_enabled(logger::info)) log_->info("Config file ", getConfigPath(), " not found, defaults used");
    } else if (log_->is_enabled(logger::error)) {
      log_->error("invalid config path: ", getConfigPath());
    }
    // Whatever a failed read left in the buffer is dropped, so load cannot parse a fragment.
    text.clear();
  }
  return text;
}

// Parses into a local value and moves it into root_ once it is accepted, so a rejected text leaves
// the earlier tree untouched.
bool JsonConfig::parse(const std::string& text) {
  if (log_->is_enabled(logger::trace)) log_->trace("parsing configuration");
  Json::Value parsed;
  std::string failure;
  if (!JsonValueHelper::parseText(text, parsed, true, failure)) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot parse json config file contents: ", failure);
    return false;
  }
  // A top-level null is accepted and becomes an empty object below. An array, a number or a text
  // is refused, because settings are looked up as members of an object.
  if (!(parsed.isObject() || parsed.isNull())) {
    // The value goes through the mask because even a refused file can hold tokens.
    if (log_->is_enabled(logger::error))
      log_->error("Cannot parse json config file contents: ", config::maskValueForLogLine(parsed, isSecretText));
    return false;
  }
  root_ = parsed.isNull() ? Json::Value(Json::objectValue) : std::move(parsed);
  // An absent override list becomes an explicit null, which readLogLevelOverrides passes over
  // without a warning.
  if (!root_.isMember(kOverrides)) root_[kOverrides] = Json::Value();
  readLogLevelOverrides();
  // May write the file, so it runs once root_ holds the full content. A token that stays
  // unconverted does not make the load fail.
  convertLegacyToken();
  return true;
}

// Starts a fresh tree with five settings and writes it at once; settings not listed here get their
// defaults from their getters. The error line is left out when the file was simply missing.
bool JsonConfig::resetToDefault() {
  if (!missing_ && log_->is_enabled(logger::error))
    log_->error("Config file is not valid json format. Resetting config file to default");
  // A null value turns into an object at the first assignment by key in setValue.
  root_ = Json::Value();
  setValue("api-port", Json::Value(static_cast<int>(kDefaultApiPort)));
  setValue("log-level", Json::Value("info"));
  setValue("rest-server", Json::Value(kDefaultRestServer));
  setValue("update-url", Json::Value(kDefaultUpdateUrl));
  setValue("automatic-exclusion-list", Json::Value(Json::arrayValue));
  return save();
}

// The setters that save and the reset end here, so tokens in the older form are upgraded along
// with whatever change is saved next.
bool JsonConfig::save() {
  rewriteDesignedFormTokens();
  // A text of the file that the styled writer would change (not UTF-8, a NUL in a name) is written back
  // byte for byte, so that a save never changes or loses what the file held, and never fails for it.
  return writeFile(JsonValueHelper::styledTextKeepingBytes(root_));
}

// True means the name must not be stored and the reason is already logged. Callers ask before they
// touch the tree, so a refusal changes nothing.
bool JsonConfig::refusesName(const std::string& name, const char* what) const {
  const std::string reason = platform::unstorableReason(name, true, platform::NulInNames::cut);
  if (reason.empty()) return false;
  if (log_->is_enabled(logger::error))
    log_->error("cannot store ", what, " \"", platform::printableText(name), "\": the name ", reason);
  return true;
}

bool JsonConfig::writeFile(const std::string& text) {
  const std::string path = getConfigPath();
  if (log_->is_enabled(logger::trace)) log_->trace("storing configuration to ", path);
  // Written next to the file and renamed over it, so no reader (or crash) ever sees half a file.
  // The file holds the tokens: its user's alone (0600), whatever mode the file had or the umask says.
  if (const int error = platform::replaceFileAtomically(path, text, 0600)) {
    const std::string cause = platform::errorText(error);
    {
      // Held for the text alone, so that lastSaveError can be called on another thread while a
      // save is failing.
      std::lock_guard<std::mutex> lock(saveErrorMutex_);
      lastSaveError_ = cause;
    }
    if (log_->is_enabled(logger::error)) log_->error("failed to store configuration to ", path, ": ", cause);
    return false;
  }
  // lastSaveError_ is not cleared on success: it tells about the last failure, not about the last
  // save. Judge a save by its return value.
  return true;
}

std::string JsonConfig::lastSaveError() const {
  std::lock_guard<std::mutex> lock(saveErrorMutex_);
  return lastSaveError_;
}

void JsonConfig::setValue(const std::string& key, const Json::Value& value) { root_[key] = value; }

// The value is checked before it enters the tree, so an unstorable text is refused with nothing
// changed. When the write fails instead, the new value stays in root_ and goes out with the next
// save that succeeds; a caller that wants the old one back must set it, as DebugModeService does
// for the log level.
bool JsonConfig::setAndSave(const char* key, const Json::Value& value) {
  const std::string unstorable = platform::findUnstorableText(value, platform::NulInNames::cut);
  if (!unstorable.empty()) {
    if (log_->is_enabled(logger::error)) log_->error("cannot store ", key, ": ", unstorable);
    return false;
  }
  setValue(key, value);
  return save();
}

// ---- log levels

void JsonConfig::readLogLevelOverrides() {
  // Turns the JSON list into pairs of logger name and level number for applyLogLevels. An element
  // with category "Net" and level "debug" gives one pair for the logger "Net".
  const Json::Value& list = root_[kOverrides];
  if (!list.isArray()) {
    if (!list.isNull() && log_->is_enabled(logger::warning)) log_->warning("Invalid override log level for ");
    return;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& element = list[i];
    std::string category, level;
    // A bad element is skipped with a warning and the others still count. The name in the warning
    // is empty when the element is not an object or when the category itself was unusable.
    if (!element.isObject() || !overrideText(element, "category", category) ||
        !overrideText(element, "level", level)) {
      if (log_->is_enabled(logger::warning)) log_->warning("Invalid override log level for ", category);
      continue;
    }
    if (!category.empty() && !level.empty()) overrides_.emplace_back(category, validator_->getLogLevelNumber(level));
  }
}

void JsonConfig::restoreLogLevelOverrides() { moveMember(kOverridesBackup, kOverrides); }

void JsonConfig::backupLogLevelOverrides() { moveMember(kOverrides, kOverridesBackup); }

// Renames a member of the tree: the content of `from` replaces that of `to`, and `from`
// disappears. With `from` absent, `to` becomes null, so backup and restore have to alternate for
// the list to survive. Running loggers and overrides_ are not touched; the move takes effect when
// a process loads the saved file.
void JsonConfig::moveMember(const char* from, const char* to) {
  Json::Value removed;
  if (root_.isObject()) root_.removeMember(from, &removed);
  root_[to] = removed;
}

void JsonConfig::applyLogLevels() {
  const std::string name = getLogLevel();
  logger::level lvl;
  try {
    // An unknown name throws. The loggers then keep their present levels, and the overrides are
    // not applied either.
    lvl = logger::logger_level_from_name(name);
  } catch (const std::out_of_range&) {
    if (log_->is_enabled(logger::error)) log_->error("invalid log level: ", name);
    return;
  }
  // The general level goes first because it reaches all loggers; the overrides then adjust single
  // ones. In the opposite order this call would wipe them out.
  logger::set_all_loggers_level(lvl);
  if (log_->is_enabled(logger::debug)) log_->debug("Set log level: ", name);
  for (const auto& entry : overrides_)
    logger::get_logger(entry.first)->set_level(static_cast<logger::level>(entry.second));
  // Written after the new levels are in force, so a configuration that asks for debug output also
  // gets this dump, with secret values masked.
  if (log_->is_enabled(logger::debug))
    log_->debug("config file: ", config::maskValueForLogLine(root_, isSecretText));
}

std::string JsonConfig::getLogLevel() const {
  // Lower-cased before the check, so "TRACE" in the file reads as "trace", the exact text
  // DebugModeService compares with.
  const std::string name = JsonValueHelper::lowerCase(values_.getString(root_, "log-level", "info"));
  if (validator_->isValidLogLevel(name)) return name;
  if (log_->is_enabled(logger::warning))
    log_->warning("Log level: ", JsonValueHelper::compactLine(root_["log-level"]),
                  " in config file is not a valid log level, using default: info");
  return "info";
}

void JsonConfig::setLogLevel(const std::string& name) {
  // An invalid name is ignored without a message. A valid one changes the tree in memory; saving
  // it and adjusting running loggers are left to the caller.
  if (!validator_->isValidLogLevel(name)) return;
  if (log_->is_enabled(logger::trace)) log_->trace("Setting log-level to ", name);
  setValue("log-level", Json::Value(name));
}

// ---- tokens

std::string JsonConfig::encryptToken(const std::string& token) const {
  // A failure becomes a log line and an empty text, so callers test for empty instead of catching.
  try {
    return obfuscator_->encrypt(token);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("unable to encrypt token: ", e.what());
    return std::string();
  }
}

std::string JsonConfig::decryptToken(const std::string& stored) const {
  std::string token;
  readTokenLogged(stored, token);
  return token;
}

// The quiet form: the reason goes to `failure` and nothing is logged, which suits
// rewriteDesignedFormTokens and convertLegacyToken, where an unreadable token is simply left
// alone. Ordinary reads go through readTokenLogged. Clearing the token on failure matters because
// getTokens and hasToken reuse one variable for a whole loop, and an earlier token must not linger
// in it.
bool JsonConfig::readToken(const std::string& stored, std::string& token, std::string& failure) const {
  try {
    token = obfuscator_->decrypt(stored);
    return true;
  } catch (const std::exception& e) {
    token.clear();
    failure = e.what();
    return false;
  }
}

bool JsonConfig::readTokenLogged(const std::string& stored, std::string& token) const {
  std::string failure;
  if (readToken(stored, token, failure)) return true;
  if (log_->is_enabled(logger::error)) log_->error("unable to decrypt token: ", failure);
  return false;
}

// Encrypts again, in place, the tokens whose stored text is not in the checked form. It changes
// root_ alone; the save that called it writes the result.
void JsonConfig::rewriteDesignedFormTokens() {
  // The order counts: isMember needs an object, and it has to come before the non-const
  // operator[], which would add a null "tokens" member to a file that had none.
  if (!root_.isObject() || !root_.isMember(kTokens) || !root_[kTokens].isObject()) return;
  Json::Value& tokens = root_[kTokens];
  for (auto it = tokens.begin(); it != tokens.end(); ++it) {
    if (!it->isString()) continue;
    const std::string stored = it->asString();
    // Texts already in the checked form are skipped, so repeated saves leave them unchanged.
    if (stored.empty() || JsonConfigObfuscator::isCheckedForm(stored)) continue;
    // A token that cannot be read is left as it is: its reads report it, and nothing is lost.
    std::string token, failure;
    if (!readToken(stored, token, failure)) continue;
    try {
      *it = obfuscator_->encrypt(token);
    } catch (const std::exception&) {
      // Kept in the designed form; it is still read.
    }
  }
}

// Null stands for "no usable tokens object". An empty object still counts as found, which is why
// hasTokens tests for emptiness itself. Use the pointer before the tree changes again, since it
// refers to a value held there.
const Json::Value* JsonConfig::findTokens() const {
  const Json::Value* tokens = JsonValueHelper::findMember(root_, kTokens);
  if (!tokens || tokens->isNull()) {
    if (log_->is_enabled(logger::trace))
      log_->trace("key ", kTokens, " tokens object does not exist, returning null");
    return nullptr;
  }
  if (!tokens->isObject()) {
    if (log_->is_enabled(logger::trace)) log_->trace("key ", kTokens, " tokens is not an object");
    return nullptr;
  }
  return tokens;
}

// Members of "tokens" whose value is not a text (the store writes only texts) count as absent.

bool JsonConfig::addToken(const std::string& autoDeliveryId, const std::string& token) {
  if (autoDeliveryId.empty() || token.empty() || refusesName(autoDeliveryId, "the token of autoDeliveryId"))
    return false;
  if (log_->is_enabled(logger::trace)) log_->trace("Adding autoDeliveryId: ", autoDeliveryId);
  // Encrypted before the tree is touched, so a failure leaves the stored tokens as they were.
  const std::string stored = encryptToken(token);
  if (stored.empty()) return false;  // not encrypted (the error line is written): nothing to keep
  // A missing "tokens" member, or one of another type, is replaced by an empty object, which the
  // assignment by id needs. An id already present gets its token overwritten.
  if (!root_.isObject() || !root_[kTokens].isObject()) root_[kTokens] = Json::Value(Json::objectValue);
  root_[kTokens][autoDeliveryId] = stored;
  return save();
}

std::string JsonConfig::getToken(const std::string& autoDeliveryId) const {
  const Json::Value* tokens = findTokens();
  if (!tokens) {
    if (log_->is_enabled(logger::debug)) log_->debug("called getToken but no token in the config");
    return std::string();
  }
  const Json::Value* stored = JsonValueHelper::findMember(*tokens, autoDeliveryId);
  std::string token;
  // An unknown id, a member that is not a text and a token that cannot be decrypted all give an
  // empty result; the last of them also writes an error line.
  if (stored && stored->isString()) readTokenLogged(stored->asString(), token);
  return token;
}

std::map<std::string, std::string> JsonConfig::getTokens() const {
  std::map<std::string, std::string> result;
  const Json::Value* tokens = findTokens();
  if (!tokens) {
    if (log_->is_enabled(logger::debug)) log_->debug("called getTokens but no tokens in the config");
    return result;
  }
  // A token that fails its check reads as missing: its id is left out.
  std::string token;
  for (auto it = tokens->begin(); it != tokens->end(); ++it)
    if (it->isString() && readTokenLogged(it->asString(), token)) result[it.name()] = token;
  return result;
}

bool JsonConfig::removeToken(const std::string& autoDeliveryId) {
  if (!findTokens()) {
    if (log_->is_enabled(logger::debug)) log_->debug("called removeToken but no tokens in the config");
    return true;  // nothing to remove
  }
  Json::Value& tokens = root_[kTokens];
  tokens.removeMember(autoDeliveryId.data(), autoDeliveryId.data() + autoDeliveryId.size(), nullptr);  // whole id
  // The last token takes the whole member with it, so later lookups find no tokens at all.
  // `tokens` refers into root_ and must not be used after this removal.
  if (tokens.empty()) root_.removeMember(kTokens);
  // Saves even when the id was not there, so the answer tells whether the file was written, not
  // whether a token was removed.
  return save();
}

bool JsonConfig::hasTokens() const {
  const Json::Value* tokens = findTokens();
  if (!tokens) {
    if (log_->is_enabled(logger::debug)) log_->debug("called hasTokens but no tokens in the config");
    return false;
  }
  return !tokens->empty();
}

bool JsonConfig::hasToken(const std::string& token) const {
  const Json::Value* tokens = findTokens();
  if (!tokens) {
    if (log_->is_enabled(logger::debug)) log_->debug("token does not exist");
    return false;
  }
  std::string value;
  // The search is by token, not by id. Stored texts are decrypted one after another and compared
  // in plain form until one matches; unreadable ones are logged and passed over.
  for (const Json::Value& stored : *tokens)
    if (stored.isString() && readTokenLogged(stored.asString(), value) && value == token) return true;
  return false;
}

// Replaces the whole set with one save. Names are checked and tokens encrypted into a separate
// value first, so one bad entry leaves the present set unchanged.
bool JsonConfig::setTokens(const std::map<std::string, std::string>& tokens) {
  for (const auto& entry : tokens)
    if (refusesName(entry.first, "the tokens, autoDeliveryId")) return false;
  Json::Value stored;  // an empty map stores null
  for (const auto& entry : tokens) {
    const std::string encrypted = encryptToken(entry.second);
    // An empty token is allowed here, unlike in addToken, so an empty result means failure only
    // when the token itself had content.
    if (encrypted.empty() && !entry.second.empty()) return false;  // the error line is written
    stored[entry.first] = encrypted;
  }
  return setAndSave(kTokens, stored);
}

std::string JsonConfig::getLegacyToken() const {
  // Reads the old single "token" member. Once convertLegacyToken has moved it under "tokens", the
  // result is empty.
  const std::string stored = values_.getString(root_, "token", "");
  if (stored.empty()) {
    if (log_->is_enabled(logger::trace)) log_->trace("token is empty");
    return std::string();
  }
  return decryptToken(stored);
}

// The old single "token" is converted only when it reads as a token: one that fails the check (another
// key file, damage) stays in the file untouched, so a later run with the right key file still has it.
void JsonConfig::convertLegacyToken() {
  if (log_->is_enabled(logger::trace)) log_->trace("checking if old style, single auto delivery token exists");
  const std::string stored = values_.getString(root_, "token", "");
  if (stored.empty()) {
    if (log_->is_enabled(logger::trace)) log_->trace("token is empty");
    if (log_->is_enabled(logger::trace))
      log_->trace("old style single auto delivery token doesn't exist, no conversion required");
    return;
  }
  // `converted` stays empty until encryption has succeeded, so the one test below catches an
  // unreadable, an empty and an unencryptable token, and `failure` holds the matching reason.
  std::string legacy, failure, converted;
  if (readToken(stored, legacy, failure)) {
    if (legacy.empty()) failure = "it holds no token";
    try {
      if (!legacy.empty()) converted = obfuscator_->encrypt(legacy);
    } catch (const std::exception& e) {
      failure = std::string("unable to encrypt token: ") + e.what();
    }
  }
  if (converted.empty()) {
    if (log_->is_enabled(logger::warning))
      log_->warning("old style auto delivery token not converted, left as it is: ", failure);
    return;
  }
  // The new id is the volume's serial number and the optional suffix: serial 1234 with "unique-id"
  // set to "ab" gives "1234-ab".
  const std::string id = WindowsConfigChecker().getVolumeSerial() + getUniqueIdSuffix();
  if (log_->is_enabled(logger::trace)) log_->trace("Adding autoDeliveryId: ", id);
  if (!root_[kTokens].isObject()) root_[kTokens] = Json::Value(Json::objectValue);
  root_[kTokens][id] = converted;
  // The new entry is in the tree before the old one goes, and both changes reach the file in a
  // single replacement, so the file holds the token in one form or the other.
  root_.removeMember("token");
  save();
  if (log_->is_enabled(logger::info)) log_->info("converted auto delivery token to new format");
}

// ---- settings

std::uint16_t JsonConfig::getApiPort() const {
  const Json::Value* member = JsonValueHelper::findMember(root_, "api-port");
  if (!member) return kDefaultApiPort;
  // isUInt also accepts a real without a fraction, such as 8080.0, so the type is tested as well.
  // A missing key gives the default silently; -1 or the text "8080" gives it with a warning.
  const bool integer = member->type() == Json::intValue || member->type() == Json::uintValue;
  if (integer && member->isUInt() && validator_->isValidPort(member->asUInt()))
    return static_cast<std::uint16_t>(member->asUInt());
  if (log_->is_enabled(logger::warning))
    log_->warning("Api port: ", JsonValueHelper::compactLine(*member),
                  " in config file is not an integer between 1 and 65535, using default: ", kDefaultApiPort);
  return kDefaultApiPort;
}

// A value that is too small gives the default and is not raised to the minimum: with a default of
// 120 and a minimum of 30, 29 gives 120 while 30 stands.
std::uint32_t JsonConfig::atLeast(const char* key, std::uint32_t defaultValue, std::uint32_t minimum) const {
  const std::uint32_t number = values_.getUInt32(root_, key, defaultValue);
  if (number >= minimum) return number;
  if (log_->is_enabled(logger::warning))
    log_->warning("Value \"", number, "\" for json config key \"", key, "\" is smaller than minimum of ", minimum,
                  " seconds. Using default value of ", defaultValue, " seconds.");
  return defaultValue;
}

std::int64_t JsonConfig::hoursAsSeconds(const char* key, float defaultHours) const {
  const float hours = values_.getFloat(root_, key, defaultHours);
  // Too long a period is cut to the limit, whereas too short a one gets the default: 9000 hours
  // give 31536000 seconds, but 0.05 hours are 180 seconds and fall through to the default.
  if (hours > kMaxHours) {
    if (log_->is_enabled(logger::warning))
      log_->warning("Invalid json config value \"", JsonValueHelper::floatText(hours), "\" for \"", key,
                    "\". Should be at most 8760 hours (one year). Using 8760 hours.");
    return static_cast<std::int64_t>(kMaxHours) * 3600;
  }
  const float seconds = hours * 3600.0f;
  // 0.1 hours come out as 360 seconds in float arithmetic, so the stated minimum is accepted. Zero
  // and negative values fail here, and so would a NaN.
  if (hours > 0.0f && seconds >= 360.0f) return static_cast<std::int64_t>(seconds);
  if (log_->is_enabled(logger::warning))
    log_->warning("Invalid json config value \"", JsonValueHelper::floatText(hours), "\" for \"", key,
                  "\". Should be at least 0.1 hours (6 minutes). Using default of ",
                  static_cast<std::int64_t>(defaultHours), " hours.");
  // The default is cut to whole hours before it is multiplied, so callers should pass whole
  // numbers, as the 6 and 24 below.
  return static_cast<std::int64_t>(defaultHours) * 3600;
}

std::string JsonConfig::getAdminUrl() const { return values_.getString(root_, "admin-url", kDefaultAdminUrl); }
std::uint16_t JsonConfig::getUdpIpMtuSize() const { return values_.getUInt16(root_, "udp-ip-mtu-size", 0); }
std::string JsonConfig::getRestVersion() const { return values_.getString(root_, "rest-version", "/REST/v4.0/"); }
std::string JsonConfig::getRestVersionV5() const { return "/REST/v5.0/"; }
std::string JsonConfig::getRestServer() const { return values_.getString(root_, "rest-server", kDefaultRestServer); }
std::uint32_t JsonConfig::getRestCallTimeout() const { return atLeast("rest-call-timeout", 30, 30); }
std::string JsonConfig::getUpdateUrl() const { return values_.getString(root_, "update-url", kDefaultUpdateUrl); }
std::string JsonConfig::getUpdateInfoFileName() const { return "tessarin-app-info.xml"; }
std::string JsonConfig::getUpdateSigningKey() const { return values_.getString(root_, "update-signing-key", ""); }
std::uint32_t JsonConfig::getMinEventInterval() const { return values_.getUInt32(root_, "min-event-interval", 2); }

std::string JsonConfig::getAnalyticsUrl() const {
  // No slash is added between the parts: a configured "rest-version" has to begin and end with
  // one, as the default does.
  return "https://portals." + getRestServer() + getRestVersion() + "analytics";
}

std::string JsonConfig::getUploadTeclRestarts() const {
  return std::to_string(values_.getUInt32(root_, "upload-tecl-restarts", 2147483646u));
}

std::string JsonConfig::getDownloadTeclRestarts() const {
  return std::to_string(values_.getUInt32(root_, "download-tecl-restarts", 0));
}

std::string JsonConfig::getUniqueIdSuffix() const {
  // The identifier may be a text or a number: "ab" gives "-ab", 12.7 gives "-12", and 3000000000
  // lies outside the range and gives no suffix.
  const Json::Value id = values_.getMember(root_, "unique-id", Json::Value(""));
  std::string text;
  if (id.isString()) {
    text = id.asString();
  } else if (id.isNumeric()) {
    // Numbers within the signed 32-bit range count, a fraction cut off; others give no suffix.
    const double number = std::trunc(id.asDouble());
    // A real is tested after its fraction is cut, so 2147483647.9 still fits. The test has to
    // precede the cast, because converting a double outside the range to a 32-bit integer is
    // undefined.
    if (id.type() == Json::realValue ? (number >= -2147483648.0 && number <= 2147483647.0) : id.isInt())
      text = std::to_string(static_cast<std::int32_t>(number));
  }
  return text.empty() ? text : "-" + text;
}

namespace {

// The date rule, ^\d{1,4}[-/. ]\d{1,2}[-/. ]\d{1,2}.* in ECMAScript terms, read in one pass. std::regex
// recurses once per character of ".*", so a long value overflowed the stack; this reads the fixed
// prefix and then only looks for a line break, which "." does not match.
bool matchesDateRule(const std::string& text) {
  std::size_t i = 0;
  // Takes at most `most` digits, leaves i behind them and fails when there was none.
  const auto digits = [&](std::size_t most) {
    std::size_t count = 0;
    while (count < most && i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++count;
    return count > 0;
  };
  const auto separator = [&] {
    // strchr also finds the NUL that ends its search text, so without the last test a NUL byte in
    // the value would pass as a separator.
    if (i >= text.size() || std::strchr("-/. ", text[i]) == nullptr || text[i] == '\0') return false;
    ++i;
    return true;
  };
  // Backtracking into a shorter digit run never helps: a separator is never a digit.
  if (!digits(4) || !separator() || !digits(2) || !separator() || !digits(2)) return false;
  // Whatever follows the prefix on the same line is accepted, so "1-2-345" passes. "12345-1-1" has
  // failed already, because its fifth digit stands where a separator is needed.
  return text.find_first_of("\r\n", i) == std::string::npos;
}

}  // namespace

std::string JsonConfig::getUpdateChecked() const {
  const std::string text = values_.getString(root_, "update-checked", "");
  // A text that does not begin like a date reads the same as no value.
  return matchesDateRule(text) ? text : std::string();
}

bool JsonConfig::setUpdateCheckedNow() {
  TessarinApp::DateTime dateTime;
  return setAndSave("update-checked", dateTime.formatNow(TessarinApp::DateTime::dateTimeFormat));
}

bool JsonConfig::setUpdateCheckedFarFuture() {
  TessarinApp::DateTime dateTime;
  return setAndSave("update-checked", dateTime.formatFarFuture(TessarinApp::DateTime::dateTimeFormat));
}

std::uint32_t JsonConfig::getAckTimeout() const { return atLeast("ack-timeout", 15000, 30); }
std::uint32_t JsonConfig::getFileDetectionRetry() const { return values_.getUInt32(root_, "file-detection-retry", 90); }
bool JsonConfig::getSaveManifest() const { return values_.getBool(root_, "save-manifest", false); }
std::uint32_t JsonConfig::getManifestWaitSecs() const { return atLeast("manifest-wait-secs", 600, 10); }
std::uint32_t JsonConfig::getAutoDeliveryStallSecs() const { return atLeast("auto-delivery-stall-secs", 3600, 60); }
std::uint32_t JsonConfig::getRetryFrequency() const { return atLeast("retry-frequency", 120, 30); }

std::vector<std::string> JsonConfig::getAutomaticExclusionList() {
  // Built once and then kept, so a later change of the setting does not show in this object. The
  // built-in names keep a built list from being empty, which lets emptiness mean "not built yet".
  if (exclusionList_.empty()) {
    const std::vector<std::string> configured = values_.getStringArray(root_, "automatic-exclusion-list", {});
    exclusionList_ = {".ds_store", "._.ds_store", "thumbs.db", "desktop.ini", ".tessarin_do_not_delete"};
    const std::size_t builtIn = exclusionList_.size();
    for (const std::string& name : configured) {
      // ExclusionFileStat lower-cases a file's name and looks for an exact match, so an entry with
      // capitals would not be found.
      const std::string lower = JsonValueHelper::lowerCase(name);
      // Looks through the built-in names alone: a configured repeat of one is dropped, while a
      // name configured twice is kept twice. The iterators are taken anew in each round because
      // push_back may move the storage.
      if (std::find(exclusionList_.begin(), exclusionList_.begin() + builtIn, lower) != exclusionList_.begin() + builtIn)
        continue;
      if (log_->is_enabled(logger::trace)) log_->trace("adding ", lower, " to the exclusion list");
      exclusionList_.push_back(lower);
    }
  }
  return exclusionList_;
}

std::uint32_t JsonConfig::getFileInjectionQueueSize() const {
  return values_.getUInt32(root_, "file-injection-queue-size", 100);
}

std::string JsonConfig::getRecordTransferEvents() const {
  // Lower-cased first, so "Info" counts as "info"; the warning below therefore shows the
  // lower-cased text.
  const std::string text = JsonValueHelper::lowerCase(values_.getString(root_, "record-transfer-events", "off"));
  if (text == "off" || text == "info" || text == "trace") return text;
  if (log_->is_enabled(logger::warning))
    log_->warning("Invalid value for record-transfer-events: ", text,
                  ". Valid values: off/info/trace, using value \"off\".");
  return "off";
}

std::uint16_t JsonConfig::getWsBrowserPort() const { return values_.getUInt16(root_, "wsbrowser-port", 0); }

bool JsonConfig::setWsBrowserPort(std::uint16_t port) {
  return setAndSave("wsbrowser-port", Json::Value(static_cast<int>(port)));
}

Json::Value JsonConfig::getWsBrowserSetting() const {
  return values_.getMember(root_, "wsbrowser-setting", Json::Value());
}

bool JsonConfig::setWsBrowserSetting(const Json::Value& setting) { return setAndSave("wsbrowser-setting", setting); }

std::vector<std::string> JsonConfig::getWsBrowserAllowedOrigins() const {
  const std::string portal = getRestServer();
  std::vector<std::string> portalOrigins{"https://" + portal, "https://*." + portal};
  if (JsonValueHelper::findMember(root_, "wsbrowser-allowed-origins") == nullptr) return portalOrigins;
  return values_.getStringArray(root_, "wsbrowser-allowed-origins", portalOrigins);
}

std::string JsonConfig::getWsBrowserCertFile() const { return values_.getString(root_, "wsbrowser-cert-file", ""); }
std::string JsonConfig::getWsBrowserKeyFile() const { return values_.getString(root_, "wsbrowser-key-file", ""); }

std::uint16_t JsonConfig::getStatisticPeriodSecs() const {
  return values_.getUInt16(root_, "statistic-period-secs", 3);
}

bool JsonConfig::setStatisticPeriodSecs(std::uint16_t seconds) {
  return setAndSave("statistic-period-secs", Json::Value(static_cast<int>(seconds)));
}

// The file holds hours and callers get seconds: the default of 6 gives 21600.
std::int64_t JsonConfig::getAutoRestartAfterSecs() const { return hoursAsSeconds("auto-restart-after-hrs", 6.0f); }
std::uint32_t JsonConfig::getCheckAdConfigSec() const { return atLeast("check-ad-config-sec", 300, 30); }
std::uint32_t JsonConfig::getAutoLaunchIntervalSec() const { return atLeast("auto-launch-interval-sec", 900, 60); }
std::int64_t JsonConfig::getLogPruneCheckSecs() const { return hoursAsSeconds("log-prune-check-hrs", 24.0f); }

// ---- process module

std::string JsonConfig::getModuleName() { return "JsonConfig"; }

void JsonConfig::initialize() {
  // A missing, empty or rejected file leads to the defaults. The result of writing them is not
  // checked here, so the object works with the defaults in memory even when the file cannot be
  // written. The log levels come last because they depend on root_ and on the overrides that load
  // collected.
  if (!load()) resetToDefault();
  applyLogLevels();
}
