// The desktop file dialog's answer as the zenity backend reads it (ZenityFileDialogBackend): the
// program it runs is a stand-in of this target that prints the input's bytes and ends with the input's
// exit status, for every form of dialog (files or folders, one or several items, with or without the
// dialog's push button).
//
// Properties:
// - `show` gives kDialogOk exactly for exit status 0, kDialogCancelled for 1, kDialogFailed for any
//   other status;
// - after a choice the sink hears one folder change, then one selection change whose items are the
//   non-empty pieces of the answer between separators (one final line feed dropped), none of them
//   holding the separator, and whose folder is the first item's; then the push button, exactly when
//   one was added; the chosen path is the first item, or none;
// - after a cancel or a failure the sink hears nothing and nothing is chosen.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/FileDialogBackend.h"
#include "platform/ZenityFileDialogBackend.h"

namespace {

constexpr char kSeparator = '\x1f';

struct Sink : platform::FileDialogEvents {
  std::vector<std::string> heard;
  platform::FileDialogSelection selection;
  std::int32_t OnFolderChange(platform::FileDialog&) override {
    heard.push_back("folder");
    return platform::kDialogOk;
  }
  std::int32_t OnSelectionChange(platform::FileDialog&, const platform::FileDialogSelection& s) override {
    heard.push_back("selection");
    selection = s;
    return platform::kDialogOk;
  }
  std::int32_t OnButtonClicked(platform::FileDialog&, std::uint32_t id) override {
    heard.push_back("button " + std::to_string(id));
    return platform::kDialogOk;
  }
};

// The items as the answer names them, written apart from the backend's own reading.
std::vector<std::string> expectedItems(const std::string& answer) {
  std::string text = answer;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> items;
  std::string item;
  for (const char c : text + kSeparator) {
    if (c != kSeparator) {
      item += c;
    } else {
      if (!item.empty()) items.push_back(item);
      item.clear();
    }
  }
  return items;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Scratch& scratch = fuzz::Scratch::get();
  static const std::string program = [&] {
    const std::string path = scratch.write("zenity", "#!/bin/sh\ncat \"" + scratch.file("answer") + "\"\nexit $(cat \"" +
                                                         scratch.file("status") + "\")\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }();

  FuzzedDataProvider input(data, size);
  const int statuses[] = {0, 0, 0, 1, 2, 126, 255};
  const int status = input.PickValueInArray(statuses);
  std::uint32_t options = platform::kDialogFileSystemOnly;
  if (input.ConsumeBool()) options |= platform::kDialogPickFolders;
  if (input.ConsumeBool()) options |= platform::kDialogMultipleItems;
  const bool button = input.ConsumeBool();
  const std::string answer = input.ConsumeRemainingBytesAsString();
  scratch.write("answer", answer);
  scratch.write("status", std::to_string(status));

  platform::ZenityFileDialogBackend backend(program);
  platform::FileDialogCreation made = backend.createDialog();
  FUZZ_CHECK(made.code == platform::kDialogOk && made.dialog);
  auto sink = std::make_shared<Sink>();
  FUZZ_CHECK(made.dialog->subscribe(sink) == platform::kDialogOk);
  FUZZ_CHECK(made.dialog->setOptions(options) == platform::kDialogOk);
  if (button) FUZZ_CHECK(made.dialog->addPushButton(7, "Choose") == platform::kDialogOk);
  const std::int32_t shown = made.dialog->show(0);

  if (status != 0) {
    FUZZ_CHECK(shown == (status == 1 ? platform::kDialogCancelled : platform::kDialogFailed));
    FUZZ_CHECK(sink->heard.empty());
    FUZZ_CHECK(!made.dialog->resultPath());
    return 0;
  }
  FUZZ_CHECK(shown == platform::kDialogOk);
  const std::vector<std::string> items = expectedItems(answer);
  std::vector<std::string> heard = {"folder", "selection"};
  if (button) heard.push_back("button 7");
  FUZZ_CHECK(sink->heard == heard);
  FUZZ_CHECK(sink->selection.items == items);
  for (const std::string& item : sink->selection.items) FUZZ_CHECK(item.find(kSeparator) == std::string::npos);
  FUZZ_CHECK(sink->selection.currentFolder == (items.empty() ? "" : folderOf(items.front())));
  const std::optional<std::string> chosen = made.dialog->resultPath();
  FUZZ_CHECK(items.empty() ? !chosen : chosen && *chosen == items.front());
  return 0;
}
