#include "logging/files/CompressLogService.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <set>

#include "common/AppEnvironment.h"
#include "logging/Logger.h"

namespace fs = boost::filesystem;

namespace {

// Adds the log files that the archive takes, each under its bare file name while that is free.
class ArchiveWriter {
 public:
  ArchiveWriter(Poco::Zip::Compress& zip, const fs::path& logsFolder, const std::string& archiveName,
                const std::shared_ptr<logger::logger>& log)
      : zip_(zip), logsFolder_(logsFolder), archiveName_(archiveName), log_(log) {}

  // Regular files whose name contains ".log"; folders (whatever their name) and the archive are not.
  void offer(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (name.find(".log") == std::string::npos || name.find(archiveName_) != std::string::npos) return;
    if (!fs::is_regular_file(entry.status())) return;
    const std::string path = entry.path().string();
    if (log_->is_enabled(logger::trace)) log_->trace("adding file to archive: ", path);
    zip_.addFile(Poco::Path(path), Poco::Path(entryName(entry.path()), Poco::Path::PATH_UNIX),
                 Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_MAXIMUM);
  }

 private:
  // The bare file name; when another file took it, the path inside the Logs folder with "_" between
  // its elements (and a number in front should even that be taken), so that no log is lost and the
  // archive stays flat.
  std::string entryName(const fs::path& path) {
    std::string name = path.filename().string();
    if (names_.insert(name).second) return name;
    std::string placed = path.lexically_relative(logsFolder_).generic_string();
    std::replace(placed.begin(), placed.end(), '/', '_');
    name = placed;
    for (int n = 2; !names_.insert(name).second; ++n) name = std::to_string(n) + "_" + placed;
    return name;
  }

  Poco::Zip::Compress& zip_;
  const fs::path logsFolder_;
  const std::string& archiveName_;
  const std::shared_ptr<logger::logger>& log_;
  std::set<std::string> names_;
};

}  // namespace

CompressLogService::CompressLogService() : log_(logger::get_logger("CompressLogService")) {}

void CompressLogService::compressLogs() {
  try {
    const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create();
    fileops::FilePath logs = environment->getLogRootPath();
    logs.append(environment->getLogsFolderName());
    const fs::path logsFolder(logs.getUtf8String());
    const fs::path transfersFolder(environment->getTransferLogsFolder().getUtf8String());

    std::ofstream out((logsFolder / archiveName_).string(), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + (logsFolder / archiveName_).string());
    Poco::Zip::Compress zip(out, true);
    ArchiveWriter writer(zip, logsFolder, archiveName_, log_);

    if (log_->is_enabled(logger::info)) log_->info("Compressing log files");
    for (const fs::directory_entry& entry : fs::directory_iterator(logsFolder)) writer.offer(entry);

    if (log_->is_enabled(logger::debug)) log_->debug("Compressing Transfer logs");
    if (fs::is_directory(transfersFolder)) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(transfersFolder)) writer.offer(entry);
    } else if (log_->is_enabled(logger::debug)) {
      log_->debug("Nothing to compress, Transfer directory does not exist");
    }

    if (log_->is_enabled(logger::info)) log_->info("Successfully compressed log files");
    zip.close();
    out.close();
  } catch (const Poco::Exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Error compressing log files: ", e.displayText());
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Error compressing log files: ", e.what());
  }
}
