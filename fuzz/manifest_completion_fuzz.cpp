// The end of a watched-folder transfer reads the manifest text it is left with (any text, in the
// worst case): the exclusion list of a download and the line that logs the outcome. Checks that
// neither throws; that the list is the manifest's "files" exactly when the text is a JSON object with
// a non-empty "files", and null otherwise; and that the outcome is exactly one log line without a
// line break, at info level with the manifest's status exactly when "status" and
// "totalBytesTransferred" are both texts, at error level otherwise; and that the delivered files are
// an array of exactly the "name" texts of the "files" objects whose "status" is "SUCCESS" or
// "COMPLETED", in order, with no log line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "autodelivery/ManifestCompletion.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LoggerPtr log = [] {
    LoggerPtr made = logger::get_logger("AutoDeliveryTransferEventHandler");
    made->set_level(logger::trace);
    fuzz::LogLines::get();
    return made;
  }();
  fuzz::LogLines& lines = fuzz::LogLines::get();
  FuzzedDataProvider input(data, size);
  const std::string transferId = input.ConsumeRandomLengthString(40);
  const std::string text = input.ConsumeRemainingBytesAsString();

  Json::Value oracle;
  const bool parses = JsonValueHelper::parseText(text, oracle, false);
  const Json::Value files = parses && oracle.isObject() ? oracle.get("files", Json::Value()) : Json::Value();

  lines.clear();
  const Json::Value list = ManifestCompletion::exclusionList(text, log);
  FUZZ_CHECK(files.empty() ? list.isNull() : list == files);
  FUZZ_CHECK(lines.lines().size() == (files.empty() ? 1u : 0u));

  lines.clear();
  ManifestCompletion::logCompletionStatus(text, transferId, log);
  const auto written = lines.lines();
  FUZZ_CHECK(written.size() == 1u);
  FUZZ_CHECK(written[0].find('\n') == std::string::npos && written[0].find('\r') == std::string::npos);
  const bool known = parses && oracle.isObject() && oracle.get("status", Json::Value()).isString() &&
                     oracle.get("totalBytesTransferred", Json::Value()).isString();
  FUZZ_CHECK((written[0].find("-INFO] Auto-Delivery Transfer completed with status: ") != std::string::npos) == known);
  FUZZ_CHECK((written[0].find("-ERROR] Auto-Delivery Transfer completed with unknown status.") != std::string::npos) ==
             !known);

  lines.clear();
  const Json::Value delivered = ManifestCompletion::deliveredFiles(text);
  Json::Value expected(Json::arrayValue);
  if (files.isArray())
    for (const Json::Value& file : files)
      if (file.isObject() && file["name"].isString() && file["status"].isString() &&
          (file["status"].asString() == "SUCCESS" || file["status"].asString() == "COMPLETED"))
        expected.append(file["name"]);
  FUZZ_CHECK(delivered.isArray() && delivered == expected);
  FUZZ_CHECK(lines.lines().empty());
  return 0;
}
