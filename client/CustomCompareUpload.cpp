/*
 * Decides for each local file of an upload whether it is sent. The installed callback passes the
 * path through the gate to filter and turns its answer into 1 for send or 0 for leave out. The
 * starting value is to send, so only a completed check that finds the name excluded holds a file
 * back.
 */
#include "client/CustomCompareUpload.h"

#include <exception>

namespace client {

CustomCompareUpload::CustomCompareUpload()
    : log_(logger::get_logger("CustomCompareUpload")) {
  setFileFilterCallback([this, gate = gate_](const char* path) -> int {
    bool send = true;
    // A std::string cannot be made from a null pointer, so a null path bypasses the filter and
    // yields 1.
    if (path != nullptr) gate->run([&] { send = filter(path); });
    return send ? 1 : 0;
  });
}

CustomCompareUpload::~CustomCompareUpload() { gate_->close(); }

std::shared_ptr<ExclusionFileStat> CustomCompareUpload::createFileStat(const std::string& name) {
  return std::make_shared<ExclusionFileStat>(fileops::FilePath(name));
}

bool CustomCompareUpload::filter(const std::string& path) {
  const bool tracing = log_->is_enabled(logger::trace);
  if (tracing) log_->trace("got compare event for file: ", path);
  bool excluded = false;
  try {
    excluded = createFileStat(path)->isExcluded();
  } catch (const std::exception& e) {
    log_->error("file check failed for ", path, ", sending it: ", e.what());
  }
  if (tracing) log_->trace("should transfer ", path, ": ", excluded ? " no" : " yes");
  return !excluded;
}

}  // namespace client
