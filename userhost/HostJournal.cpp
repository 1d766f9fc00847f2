/*
 * Turns JSON values into single lines and appends them to a file and, for answers, to standard
 * output as well. Both recording methods build their text before taking the lock, so only the
 * writes themselves are serialised. One value can leave in two forms, masked for the file and
 * plain for standard output.
 */
#include "userhost/HostJournal.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include "config/LogLineMask.h"
#include "config/SecretProperties.h"
#include "platform/CreateFolders.h"
#include "platform/PrivateFiles.h"

namespace userhost {

HostJournal::HostJournal(const std::string& file) {
  if (file.empty()) return;
  // The journal holds what the user's transfers carry: the user's alone, as the logs are.
  const std::string folder = platform::folderOf(file);
  struct stat info {};
  // An existing folder keeps its mode. A failed creation is ignored here because the open below
  // then fails and throws.
  if (::stat(folder.c_str(), &info) != 0) (void)platform::makePrivateFolder(folder);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the journal " + file + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);  // a journal left by an older run
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) {
    // close may overwrite errno, so the reason is kept before the descriptor is released.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot open the journal " + file + ": " + std::strerror(error));
  }
}

HostJournal::~HostJournal() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string HostJournal::lineOf(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole value on one line, which the
  // one-object-per-line format depends on.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

void HostJournal::write(std::FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string HostJournal::maskedLineOf(const Json::Value& value) {
  return config::maskForLogLine(lineOf(value), [](const std::string& name) { return config::isSecretName(name); });
}

void HostJournal::record(const Json::Value& line) {
  const std::string text = maskedLineOf(line);
  std::lock_guard<std::mutex> lock(lock_);
  if (file_ != nullptr) write(file_, text);
}

void HostJournal::answer(const Json::Value& line) {
  const std::string text = lineOf(line);
  const std::string masked = file_ != nullptr ? maskedLineOf(line) : std::string();
  std::lock_guard<std::mutex> lock(lock_);
  if (file_ != nullptr) write(file_, masked);
  write(stdout, text);
}

}  // namespace userhost
