// A stand-in for the application's programs in process tests: it writes its arguments, argv[0]
// included and each followed by a NUL byte, to "<its own program file>.args", then sleeps long enough
// for any test and exits by itself, so that a test that fails before ending it leaves nothing behind.

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  const std::string target = std::string(self, static_cast<std::size_t>(length)) + ".args";
  const std::string partial = target + ".partial";
  if (FILE* out = std::fopen(partial.c_str(), "wb")) {
    for (int i = 0; i < argc; ++i) std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, out);
    std::fclose(out);
    // Readers see the whole list or nothing.
    std::rename(partial.c_str(), target.c_str());
  }
  ::sleep(120);
  return 0;
}
