#pragma once
// HostJournal: what the stand-in host tells the world, one JSON object per line (UTF-8 kept as it is):
// the answer to each command on standard output, and every line (answers, steps, reports, callbacks)
// in the journal file, when one is named. Each line is written whole and flushed at once, under one
// lock, so lines of several threads never mix and a test reading the file sees every finished line.
//
// The journal file is the user's alone, as the logs are: created mode 0600 (a missing folder 0700),
// never through a symbolic link, and its lines masked as log lines are (config::maskForLogLine with
// the one rule of secret names: a transfer's password, a token, ... shows as "******", also inside
// JSON texts carried as strings). Standard output, the host's answers to the program that drives it
// through a pipe, carries the lines unmasked.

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
  // lineOf with the secrets masked: what the journal file gets.
  static std::string maskedLineOf(const Json::Value& value);

 private:
  void write(std::FILE* to, const std::string& line);

  std::mutex lock_;
  std::FILE* file_ = nullptr;
};

}  // namespace userhost
