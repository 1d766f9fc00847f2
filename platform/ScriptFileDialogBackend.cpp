/*
 * Replays scripted file dialogs and records each call. createDialog parses the script and gives a
 * new dialog the next showing plus the shared transcript. The dialog's show then runs the steps on
 * the calling thread, sending events to the subscriber, until a step, close or endWindow ends it
 * or the steps run out.
 */
#include "platform/ScriptFileDialogBackend.h"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/FileDialogScript.h"

namespace platform {

namespace {

std::string hex(std::uint32_t value) {
  // Room for "0x", eight digits and the NUL: 576 gives "0x00000240".
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// One showing as a dialog object. It shares ownership of the transcript, so the destructor can
// still record "release" after the backend is gone.
class ScriptFileDialog : public FileDialog {
 public:
  ScriptFileDialog(FileDialogShowing showing, std::shared_ptr<ScriptFileDialogBackend::Transcript> transcript)
      : script_(std::move(showing)), transcript_(std::move(transcript)) {}
  ~ScriptFileDialog() override { transcript_->add("release"); }

  std::int32_t subscribe(std::shared_ptr<FileDialogEvents> events) override {
    transcript_->add("subscribe");
    // The call is recorded before the scripted failure is checked, so the transcript also shows
    // calls that failed; the events object is then not kept.
    if (script_.fail == "subscribe") return kDialogFailed;
    events_ = std::move(events);
    return kDialogOk;
  }
  std::int32_t setOptions(std::uint32_t options) override {
    transcript_->add("setOptions " + hex(options));
    return script_.fail == "options" ? kDialogFailed : kDialogOk;
  }
  std::int32_t addPushButton(std::uint32_t controlId, const std::string& label) override {
    transcript_->add("addPushButton " + std::to_string(controlId) + " " + label);
    return script_.fail == "button" ? kDialogFailed : kDialogOk;
  }

  std::int32_t show(std::uint32_t /*owner*/) override {
    transcript_->add("show");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // `shown_` is never reset, so a second show fails even after the first has returned.
      if (shown_) return kDialogFailed;  // one showing per dialog object
      shown_ = open_ = true;
    }
    std::string currentFolder;
    for (const FileDialogStep& step : script_.steps) {
      // Checked before each step, so a handler that closes the dialog during an event stops the
      // steps after it.
      if (ended()) break;
      switch (step.kind) {
        case FileDialogStep::Kind::folder:
          currentFolder = step.folder;
          transcript_->add("OnFolderChange " + step.folder);
          // Events are sent without holding `mutex_`: the handler gets this dialog and may call
          // close, which locks the same non-recursive mutex and would deadlock.
          if (events_) events_->OnFolderChange(*this);
          break;
        case FileDialogStep::Kind::select:
          transcript_->add("OnSelectionChange " + std::to_string(step.items.size()));
          // The selection carries the folder of the latest folder step, or an empty one when none
          // came before.
          if (events_) events_->OnSelectionChange(*this, FileDialogSelection{step.items, currentFolder});
          break;
        case FileDialogStep::Kind::button:
          transcript_->add("OnButtonClicked " + std::to_string(step.controlId));
          if (events_) events_->OnButtonClicked(*this, step.controlId);
          break;
        case FileDialogStep::Kind::hold: {
          transcript_->add("hold");
          std::unique_lock<std::mutex> lock(mutex_);
          // The wait releases the mutex so that another thread can end the dialog. The predicate
          // lets an end that came before the wait pass at once and ignores spurious wakeups.
          endedChanged_.wait(lock, [this] { return ended_; });
          break;
        }
        case FileDialogStep::Kind::end:
          // When a close got in first, this end is refused and the earlier result stands.
          end(step.result);
          break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    return ended_ ? result_ : kDialogFailed;  // out of steps
  }

  std::int32_t close(std::int32_t result) override {
    transcript_->add("close " + hex(static_cast<std::uint32_t>(result)));
    return end(result);
  }
  std::int32_t endWindow() override {
    transcript_->add("endWindow");
    return end(kDialogCancelled);
  }
  std::int32_t bringToFront() override { return windowCall("bringToFront"); }
  std::int32_t hideOkButton() override { return windowCall("hideOkButton"); }
  std::int32_t hideTaskbarButton() override { return windowCall("hideTaskbarButton"); }

  std::optional<std::string> resultPath() override {
    transcript_->add("resultPath");
    return script_.chosen;
  }

 private:
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  // The first end of a shown dialog sets its result.
  std::int32_t end(std::int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refuses an end before show, after show has returned, or after an earlier end, leaving
    // `result_` as it was.
    if (!open_ || ended_) return kDialogNoWindow;
    ended_ = true;
    result_ = result;
    endedChanged_.notify_all();
    return kDialogOk;
  }
  // Backs the calls that have no effect on a scripted dialog: they are recorded and answer only
  // whether the window is still up.
  std::int32_t windowCall(const char* name) {
    transcript_->add(name);
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && !ended_ ? kDialogOk : kDialogNoWindow;
  }

  const FileDialogShowing script_;
  const std::shared_ptr<ScriptFileDialogBackend::Transcript> transcript_;
  std::shared_ptr<FileDialogEvents> events_;
  // Guards the three flags and `result_`, which show and a closing thread both use;
  // `endedChanged_` is signalled under it.
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool shown_ = false;
  bool open_ = false;
  bool ended_ = false;
  std::int32_t result_ = kDialogFailed;
};

}  // namespace

void ScriptFileDialogBackend::Transcript::add(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> ScriptFileDialogBackend::Transcript::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while dialogs go on adding
  // lines.
  return lines_;
}

ScriptFileDialogBackend::ScriptFileDialogBackend(std::string scriptPath) : path_(std::move(scriptPath)) {}

std::vector<std::string> ScriptFileDialogBackend::transcript() const { return transcript_->lines(); }

FileDialogCreation ScriptFileDialogBackend::createDialog() {
  transcript_->add("createDialog");
  FileDialogCreation creation;
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened fails here. An empty one sets the fail bit on `text`, not on
  // `in`, so it goes on to the parser as an empty text.
  if (!in) {
    creation.error = "cannot read the file dialog script \"" + path_ + "\"";
    return creation;
  }
  std::vector<FileDialogShowing> showings;
  const std::string fault = parseFileDialogScript(text.str(), showings);
  if (!fault.empty()) {
    creation.error = "file dialog script \"" + path_ + "\": " + fault;
    return creation;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The number is taken before the checks below, so a showing that fails with "create" is used up
  // and the next dialog gets the one after it. An unreadable or faulty script returns earlier and
  // uses up none.
  const std::size_t number = nextShowing_++;
  if (number >= showings.size()) {
    // Showings count from 1 in messages: with two in the script, the third dialog has `number` 2
    // and reports no showing 3.
    creation.error = "file dialog script \"" + path_ + "\" has no showing " + std::to_string(number + 1);
    return creation;
  }
  if (showings[number].fail == "create") {
    creation.error = "file dialog script \"" + path_ + "\": showing " + std::to_string(number + 1) + " fails to be made";
    return creation;
  }
  creation.code = kDialogOk;
  creation.dialog = std::make_shared<ScriptFileDialog>(std::move(showings[number]), transcript_);
  return creation;
}

}  // namespace platform
