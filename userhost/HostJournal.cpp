#include "userhost/HostJournal.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <json/writer.h>

namespace userhost {

HostJournal::HostJournal(const std::string& file) {
  if (file.empty()) return;
  file_ = std::fopen(file.c_str(), "a");
  if (file_ == nullptr) throw std::runtime_error("cannot open the journal " + file + ": " + std::strerror(errno));
}

HostJournal::~HostJournal() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string HostJournal::lineOf(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

void HostJournal::write(std::FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

void HostJournal::record(const Json::Value& line) {
  const std::string text = lineOf(line);
  std::lock_guard<std::mutex> lock(lock_);
  if (file_ != nullptr) write(file_, text);
}

void HostJournal::answer(const Json::Value& line) {
  const std::string text = lineOf(line);
  std::lock_guard<std::mutex> lock(lock_);
  if (file_ != nullptr) write(file_, text);
  write(stdout, text);
}

}  // namespace userhost
