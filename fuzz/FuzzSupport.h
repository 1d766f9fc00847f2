#pragma once
// Helpers shared by the fuzz targets (header only: each target is one program).
//
// A target checks a property of what it runs, not only that nothing crashed: FUZZ_CHECK reports a
// broken property with the failing expression and aborts, which libFuzzer records as a finding with
// the input that caused it. Targets read their input with FuzzedDataProvider.

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace fuzz {

[[noreturn]] inline void propertyBroken(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, expression);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::propertyBroken(#condition, __FILE__, __LINE__))

// One folder of the process, removed at exit; files in it are rewritten by every run of the target. It
// lies in /dev/shm when there is one (the stores sync their files, which costs nothing in memory), else
// under the temporary folder.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << content;
    return file(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  Scratch() {
    // scripts/fuzz.sh names a folder of the run's own, which it removes afterwards: a run that ends on a
    // finding or a time-out never gets to remove its scratch folder itself.
    const char* run = std::getenv("TESSARIN_FUZZ_SCRATCH");
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    std::error_code ignored;
    if (std::filesystem::is_directory("/dev/shm", ignored)) folder = "/dev/shm";
    if (run && *run) folder = run;
    std::string pattern = folder + "/tessarin-fuzz-XXXXXX";
    if (!::mkdtemp(&pattern[0])) std::abort();
    path_ = pattern;
  }
  std::string path_;
};

// Every log line of the process from the first call of get() on (which installs the line callback).
// A target that checks what reaches the log clears it at the start of each input.
class LogLines {
 public:
  static LogLines& get() {
    static LogLines& lines = *[] {
      auto* created = new LogLines;  // never destroyed: lines may arrive while the process ends
      logger::set_line_callback([created](logger::level, const std::string& line) {
        std::lock_guard<std::mutex> lock(created->mutex_);
        created->lines_.push_back(line);
      });
      return created;
    }();
    return lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool anyContains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  LogLines() = default;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Well-formed UTF-8 without surrogates or overlong forms.
inline bool validUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, point = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      point = (point << 6) | (d & 0x3F);
    }
    const uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Puts libFuzzer options of a target before the command line's own (which win), from
// LLVMFuzzerInitialize, which may replace the arguments libFuzzer then reads. For targets whose threads
// keep memory from one input to the next and whose coverage differs from run to run: "-detect_leaks=0"
// (the per-input leak check would run every input twice and scan the heap each time; leaks still show
// at the process's end) and "-entropic=0" (the schedule's bookkeeping of such coverage would be the
// bulk of the time).
inline void addLibFuzzerOptions(int* argc, char*** argv, std::initializer_list<const char*> options) {
  static std::vector<std::string> texts;
  static std::vector<char*> arguments;
  texts.assign(options.begin(), options.end());
  arguments.assign(*argv, *argv + *argc);
  std::vector<char*> added;
  for (std::string& text : texts) added.push_back(&text[0]);
  arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), added.begin(), added.end());
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size()) - 1;
  *argv = arguments.data();
}

// `bytes` cut into pieces of the sizes the provider picks (1 to 64 bytes, or whatever is left), as a
// socket would hand them over.
inline std::deque<std::string> cutIntoPieces(const std::string& bytes, FuzzedDataProvider& sizes) {
  std::deque<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(bytes.size() - at, sizes.ConsumeIntegralInRange<std::size_t>(1, 64));
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

}  // namespace fuzz
