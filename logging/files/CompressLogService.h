#pragma once
// "Save Logs": packs the log files of the Logs folder and of its transfer-logs folder into
// "DebugLogs.zip" in the Logs folder.

#include <memory>
#include <string>

namespace logger {
class logger;
}

class CompressLogService {
 public:
  CompressLogService();

  // Rewrites the archive from scratch. Files directly in the Logs folder and files anywhere under its
  // "Transfers" folder go in when their file name contains ".log", each as an entry named by its bare
  // file name, deflated at the maximum level; the archive itself and other folders are left out. A
  // second file with a name already taken goes in under its path inside the Logs folder, "_" between
  // the elements, so that the archive stays flat and no log is lost. Any failure
  // ends the archive where it got to and is logged ("Error compressing log files: " + the reason);
  // nothing leaves the call.
  void compressLogs();

 private:
  std::shared_ptr<logger::logger> log_;
  const std::string archiveName_ = "DebugLogs.zip";
};
