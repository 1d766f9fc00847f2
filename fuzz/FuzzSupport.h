#pragma once
// Helpers shared by the fuzz targets (header only: each target is one program).
//
// A target checks a property of what it runs, not only that nothing crashed: FUZZ_CHECK reports a
// broken property with the failing expression and aborts, which libFuzzer records as a finding with
// the input that caused it. Targets read their input with FuzzedDataProvider.

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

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
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    std::error_code ignored;
    if (std::filesystem::is_directory("/dev/shm", ignored)) folder = "/dev/shm";
    std::string pattern = folder + "/tessarin-fuzz-XXXXXX";
    if (!::mkdtemp(&pattern[0])) std::abort();
    path_ = pattern;
  }
  std::string path_;
};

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
