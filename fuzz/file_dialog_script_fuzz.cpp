// The file dialog script of the script backend (platform/FileDialogScript.h).
//
// Properties: the reader never throws; a refused script leaves no showings and says why; a read one
// names only the known setup steps to fail, and its folder and select steps carry what they should.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/FileDialogScript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::FileDialogShowing> showings(1);
  const std::string fault = platform::parseFileDialogScript(text, showings);
  if (!fault.empty()) {
    FUZZ_CHECK(showings.empty());
    return 0;
  }
  for (const platform::FileDialogShowing& showing : showings) {
    FUZZ_CHECK(showing.fail.empty() || showing.fail == "create" || showing.fail == "subscribe" ||
               showing.fail == "options" || showing.fail == "button");
    for (const platform::FileDialogStep& step : showing.steps) {
      if (step.kind != platform::FileDialogStep::Kind::select) FUZZ_CHECK(step.items.empty());
      if (step.kind != platform::FileDialogStep::Kind::folder) FUZZ_CHECK(step.folder.empty());
    }
  }
  return 0;
}
