#pragma once
// The outcome of a file or folder dialog, as the dialog's caller receives it and the message formatter
// answers the page with: the chosen paths (UTF-8, "/" as the only separator) and what became of the
// dialog.

#include <cstdint>
#include <string>
#include <vector>

struct FileSelectResult {
  std::vector<std::string> fileList;
  // 0 the dialog failed or there was none to show; 1 the user chose (the list may still be empty);
  // 2 the user cancelled.
  std::int32_t dialogResult = 0;
};
