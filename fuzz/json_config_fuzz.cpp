// The configuration store loaded from a file, with every getter, a save and a reload, and a token
// stored and read back.
//
// Input: the file's content; at its end (where FuzzedDataProvider takes from) an autoDeliveryId and a
// token.
//
// Properties:
// - loading any file returns (a file with a NUL byte that does not parse used to hang the masking of
//   its error line), and no getter throws;
// - "update-checked" is kept exactly when the date rule's regular expression matches it (checked with
//   std::regex on values short enough for its recursion);
// - a save either writes a file that loads back with every getter answering the same (texts the styled
//   writer cannot write are kept byte for byte), or, when the file cannot be written, leaves it as it
//   was;
// - a token stored under a name the file can keep reads back after a reload; under another name it is
//   refused and absent.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <json/reader.h>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "platform/JsonStorableText.h"

namespace {

// Every getter's answer as one text.
std::string answers(JsonConfig& store) {
  std::ostringstream out;
  out << store.getAdminUrl() << '|' << store.getUdpIpMtuSize() << '|' << store.getApiPort() << '|'
      << store.getLogLevel() << '|' << store.hasTokens() << '|' << store.getRestVersion() << '|'
      << store.getRestVersionV5() << '|' << store.getRestServer() << '|' << store.getRestCallTimeout() << '|'
      << store.getUpdateUrl() << '|' << store.getUpdateInfoFileName() << '|' << store.getMinEventInterval() << '|'
      << store.getAnalyticsUrl() << '|' << store.getUploadTeclRestarts() << '|' << store.getDownloadTeclRestarts()
      << '|' << store.getUniqueIdSuffix() << '|' << store.getUpdateChecked() << '|' << store.getAckTimeout() << '|'
      << store.getFileDetectionRetry() << '|' << store.getSaveManifest() << '|' << store.getRetryFrequency() << '|'
      << store.getFileInjectionQueueSize() << '|' << store.getRecordTransferEvents() << '|'
      << store.getWsBrowserPort() << '|' << JsonValueHelper::styledText(store.getWsBrowserSetting()) << '|'
      << store.getStatisticPeriodSecs() << '|' << store.getAutoRestartAfterSecs() << '|'
      << store.getCheckAdConfigSec() << '|' << store.getAutoLaunchIntervalSec() << '|'
      << store.getLogPruneCheckSecs() << '|' << store.getLegacyToken() << '|';
  for (const auto& [id, token] : store.getTokens()) out << id << '=' << token << ';';
  for (const auto& entry : store.getAutomaticExclusionList()) out << entry << ';';
  for (const auto& [name, level] : store.getLogLevelOverrides()) out << name << '=' << level << ';';
  return out.str();
}

// The "update-checked" text as the store reads it (its reader settings), when it is one.
bool updateCheckedText(const std::string& file, std::string& text) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(file.data(), file.data() + file.size(), &root, &errors) || !root.isObject()) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  static const char key[] = "update-checked";
  const Json::Value* value = root.find(key, key + sizeof key - 1);
  if (!value || !value->isString()) return false;
  text = value->asString();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TESSARIN_KEY_FILE", fuzz::Scratch::get().file("installation.keys").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string id = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 12));
  const std::string token = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 12));
  const std::string file = input.ConsumeRemainingBytesAsString();
  const fuzz::Scratch& scratch = fuzz::Scratch::get();
  const std::string path = scratch.write("TessarinClient.json", file);

  JsonConfig store{fileops::FilePath(path)};
  if (!store.load()) return 0;  // the module's start would now reset the file to the defaults
  const std::string before = answers(store);

  std::string checked;
  if (updateCheckedText(file, checked) && checked.size() < 200) {
    static const std::regex rule(R"(^\d{1,4}[-/. ]\d{1,2}[-/. ]\d{1,2}.*)", std::regex::ECMAScript);
    FUZZ_CHECK(store.getUpdateChecked() == (std::regex_match(checked, rule) ? checked : std::string()));
  }

  const std::string loaded = scratch.read("TessarinClient.json");  // loading may convert a legacy token
  if (!store.save()) {
    FUZZ_CHECK(scratch.read("TessarinClient.json") == loaded);
    return 0;
  }
  {
    JsonConfig again{fileops::FilePath(path)};
    FUZZ_CHECK(again.load());
    FUZZ_CHECK(answers(again) == before);
  }

  store.addToken(id, token);
  JsonConfig reloaded{fileops::FilePath(path)};
  FUZZ_CHECK(reloaded.load());
  const bool storable = platform::unstorableReason(id, true, platform::NulInNames::cut).empty();
  if (!id.empty() && !token.empty()) FUZZ_CHECK(reloaded.getToken(id) == (storable ? token : std::string()));
  return 0;
}
