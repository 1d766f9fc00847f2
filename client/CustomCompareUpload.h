#pragma once
// CustomCompareUpload: a library upload (Plx::Upload) that leaves out the files whose name is on the
// automatic exclusion list (ExclusionFileStat: the path's last component in lower case, the list read
// from the configuration at every call). Construction installs its filter as the upload's per-file
// filter; the library asks it for each local file it would send, and false leaves the file out. Each
// answer is traced ("should transfer <path>:  yes|no"). A check that fails is logged as an error and
// sends the file (the upload's normal course); nothing thrown reaches the engine.
//
// The installed function reaches the object through a gate that the destructor closes first (as
// CustomCompareDownload's does).

#include <memory>
#include <string>

#include "client/CustomCompareDownload.h"

namespace client {

class CustomCompareUpload : public Plx::Upload {
 public:
  CustomCompareUpload();
  ~CustomCompareUpload() override;

  // Whether the local file at `path` is sent.
  bool filter(const std::string& path);
  // The exclusion check for the path `name`.
  virtual std::shared_ptr<ExclusionFileStat> createFileStat(const std::string& name);

 private:
  LoggerPtr log_;
  std::shared_ptr<modules::DeliveryGate> gate_ = std::make_shared<modules::DeliveryGate>();
};

}  // namespace client
