// Loading the built library, in a child process of a test program that has never loaded it: SIGPIPE
// becomes ignored only while it still has its default disposition, and no thread is started.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <dlfcn.h>
#include <signal.h>

#include "tests/support/ChildProcess.h"

namespace {

void recordPipe(int) {}

std::string disposition() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  if (current.sa_handler == SIG_DFL) return "default";
  if (current.sa_handler == SIG_IGN) return "ignored";
  return current.sa_handler == recordPipe ? "handler" : "other";
}

std::size_t threads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

struct LoadCase {
  const char* name;
  void (*handler)(int);  // SIGPIPE's disposition before the load
  const char* after;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

const LoadCase kCases[] = {
    {"DefaultBecomesIgnored", SIG_DFL, "ignored"},
    {"AHandlerIsKept", recordPipe, "handler"},
    {"IgnoredStaysIgnored", SIG_IGN, "ignored"},
};

class LibraryLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LibraryLoadTest, SigpipeAfterTheLoad) {
  ASSERT_EQ(::dlopen(TESSARIN_USERLIB, RTLD_NOW | RTLD_NOLOAD), nullptr) << "this program loaded the library";
  const LoadCase& c = GetParam();
  const std::string outcome = runInChildProcess([&]() -> std::string {
    struct sigaction before {};
    before.sa_handler = c.handler;
    sigemptyset(&before.sa_mask);
    sigaction(SIGPIPE, &before, nullptr);
    const std::size_t threadsBefore = threads();
    if (::dlopen(TESSARIN_USERLIB, RTLD_NOW | RTLD_LOCAL) == nullptr) return std::string("dlopen: ") + ::dlerror();
    return disposition() + (threads() == threadsBefore ? "" : ", a thread was started");
  });
  EXPECT_EQ(outcome, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryLoadTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
