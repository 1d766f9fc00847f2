// Texts that reach the transfer client's request reader: a "create_transfer" payload read for its
// controls, and the exclusion list file that a payload names. Checks that nothing throws out of them,
// that every entry is stored under its own name, and that a list file's content never reaches a log
// line: a marker after the text is never logged (it can sit inside no value of a list that parses).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/TransferControls.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"

namespace {

std::mutex g_linesMutex;
std::vector<std::string> g_lines;

const char* const kMarker = "<<planted-list-marker>>";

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
  const std::string list = fuzz::Scratch::get().write("list.json", text + kMarker);
  client::TransferControls compare("{\"controls\": \"compare\", \"manifest\": \"" + list + "\"}");
  for (const auto& entry : compare.getExclusionEntries()) FUZZ_CHECK(entry.first == entry.second->name);
  {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    for (const std::string& line : g_lines) FUZZ_CHECK(line.find(kMarker) == std::string::npos);
  }
  return 0;
}
