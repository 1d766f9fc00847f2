#pragma once
// HostJournal: what the stand-in host tells the world, one JSON object per line (UTF-8 kept as it is):
// the answer to each command on standard output, and every line (answers, steps, reports, callbacks)
// in the journal file, when one is named. Each line is written whole and flushed at once, under one
// lock, so lines of several threads never mix and a test reading the file sees every finished line.

#include <cstdio>
#include <mutex>
#include <string>

#include <json/value.h>

namespace userhost {

class HostJournal {
 public:
  // `file` empty: no journal file. A file that cannot be opened throws std::runtime_error.
  explicit HostJournal(const std::string& file);
  ~HostJournal();
  HostJournal(const HostJournal&) = delete;
  HostJournal& operator=(const HostJournal&) = delete;

  // Into the journal file only.
  void record(const Json::Value& line);
  // Into the journal file and onto standard output.
  void answer(const Json::Value& line);

  static std::string lineOf(const Json::Value& value);

 private:
  void write(std::FILE* to, const std::string& line);

  std::mutex lock_;
  std::FILE* file_ = nullptr;
};

}  // namespace userhost
