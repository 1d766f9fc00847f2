// Texts that reach the transfer client's request reader: a "create_transfer" payload read for its
// controls, and the exclusion list file that a payload names. Checks that nothing throws out of them,
// that every entry is stored under its own name, and that a list file's content never reaches a log
// line: a marker after the text is never logged (it can sit inside no value of a list that parses).
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/TransferControls.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"

namespace {

const char* const kMarker = "<<planted-list-marker>>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LogLines& log = []() -> fuzz::LogLines& {
    logger::get_logger("TransferControls")->set_level(logger::trace);
    return fuzz::LogLines::get();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);

  client::TransferControls request(text);
  (void)request.getProgressThrottle();

  log.clear();
  const std::string list = fuzz::Scratch::get().write("list.json", text + kMarker);
  client::TransferControls compare("{\"controls\": \"compare\", \"manifest\": \"" + list + "\"}");
  for (const auto& entry : compare.getExclusionEntries()) FUZZ_CHECK(entry.first == entry.second->name);
  FUZZ_CHECK(!log.anyContains(kMarker));
  return 0;
}
