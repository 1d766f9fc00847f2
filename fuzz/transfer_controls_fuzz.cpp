// Texts that reach the transfer client's request readers: a "create_transfer" payload (read for its
// controls and by the statistics writers) and the exclusion list file that a payload names. Checks
// that nothing throws out of them, that every entry is stored under its own name, and that a list
// file's content never reaches a log line unless it is a JSON array (only then are entries traced).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/reader.h>

#include "client/EventStatsJsonWriter.h"
#include "client/TransferControls.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"

namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines;

bool isJsonArray(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && (root.isArray() || root.isNull());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    logger::set_line_callback([](logger::level, const std::string& line) {
      std::lock_guard<std::mutex> lock(g_linesMutex);
      g_lines.push_back(line);
    });
    logger::get_logger("TransferControls")->set_level(logger::trace);
    return true;
  }();
  (void)installed;
  const std::string text(reinterpret_cast<const char*>(data), size);

  client::TransferControls request(text);
  (void)request.getProgressThrottle();

  {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  const std::string list = fuzz::Scratch::get().write("list.json", text);
  client::TransferControls compare("{\"controls\": \"compare\", \"manifest\": \"" + list + "\"}");
  for (const auto& entry : compare.getExclusionEntries()) FUZZ_CHECK(entry.first == entry.second->name);
  if (text.size() >= 8 && !isJsonArray(text)) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    for (const std::string& line : g_lines) FUZZ_CHECK(line.find(text) == std::string::npos);
  }

  client::EventStatsJsonWriter writer(text, nullptr);
  writer.writeHeader();
  writer.finish();
  (void)writer.configurationId();
  return 0;
}
