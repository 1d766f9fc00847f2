// The statistics documents of a finished transfer: the manifest JSON of its files and the record
// posted to the performance endpoint. Their texts carry what peers and servers named (file names, the
// server, the transfer id, host facts), so every byte sequence reaches the writers here. Checks that
// each document is one line of JSON ending in one line feed that reads back, and that every text that
// is valid UTF-8 comes back unchanged (file names included, in their order).
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "portal/StatisticsParser.h"
#include "sdk/TransferStatsGenerator.h"

namespace {

bool readBack(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

void checkLine(const std::string& text) {
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(text.find('\n') == text.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzedDataProvider input(data, size);
  Plx::TransferStatistics statistics;
  statistics.transferId = input.ConsumeRandomLengthString(64);
  statistics.direction = input.ConsumeIntegralInRange<int32_t>(-1, 2);
  statistics.state = input.ConsumeIntegralInRange<int32_t>(-2, 14);
  statistics.transport = input.ConsumeRandomLengthString(8);
  statistics.targetAgent = input.ConsumeRandomLengthString(64);
  statistics.hostName = input.ConsumeRandomLengthString(64);
  statistics.totalBytes = input.ConsumeIntegral<uint64_t>();
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) {
    Plx::FileResult file;
    file.name = input.ConsumeRandomLengthString(256);
    file.status = input.ConsumeRandomLengthString(16);
    file.type = input.ConsumeRandomLengthString(2);
    file.size = input.ConsumeIntegral<uint64_t>();
    file.modifyTime = input.ConsumeIntegral<int64_t>();
    statistics.files.push_back(file);
  }

  const std::string manifest = StatisticsParser().toJsonText(statistics);
  checkLine(manifest);
  Json::Value value;
  FUZZ_CHECK(readBack(manifest, value) && value.isObject());
  if (fuzz::validUtf8(statistics.transferId)) FUZZ_CHECK(value["transferId"].asString() == statistics.transferId);
  if (fuzz::validUtf8(statistics.targetAgent)) FUZZ_CHECK(value["server"].asString() == statistics.targetAgent);
  if (count == 0) {
    FUZZ_CHECK(value["files"].isNull());
  } else {
    FUZZ_CHECK(value["files"].isArray() && value["files"].size() == count);
    for (Json::ArrayIndex i = 0; i < count; ++i) {
      const Plx::FileResult& file = statistics.files[i];
      if (fuzz::validUtf8(file.name)) FUZZ_CHECK(value["files"][i]["name"].asString() == file.name);
      FUZZ_CHECK(value["files"][i]["size"].asString() == std::to_string(file.size));
    }
  }

  Plx::TransferStatsGenerator record;
  const std::string name = input.ConsumeRandomLengthString(32);
  const std::string text = input.ConsumeRandomLengthString(256);
  record.setMember("transferId", statistics.transferId);
  record.setMember(name, text);
  if (input.ConsumeBool()) record.omit.push_back(name);
  const bool omitted = !record.omit.empty();
  const std::string posted = record.toJsonText();
  checkLine(posted);
  FUZZ_CHECK(readBack(posted, value) && value.isObject());
  if (fuzz::validUtf8(name) && fuzz::validUtf8(text) && fuzz::validUtf8(statistics.transferId)) {
    FUZZ_CHECK(value.isMember(name) == !omitted);
    if (!omitted) FUZZ_CHECK(value[name].asString() == text);
  }
  return 0;
}
