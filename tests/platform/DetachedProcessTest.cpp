#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/DetachedProcess.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

// A program file that another process still holds open for writing when it is started (as a child
// that another thread forked holds a just-written file until its own exec): the start waits for the
// write to end instead of failing with "text file busy" (errno 26). By path and by descriptor.
TEST(DetachedProcess, AProgramFileStillOpenForWritingElsewhereStartsOnceItIsClosed) {
  struct Case {
    const char* name;
    bool byDescriptor;
  };
  for (const Case c : {Case{"by path", false}, Case{"by descriptor", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const std::string marker = temp.file("ran");
    const std::string program = temp.write("program", "#!/bin/sh\nprintf x > '" + marker + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    // The writer: a child holding the file open for writing for a moment, then ending.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const int fd = ::open(program.c_str(), O_WRONLY);
      const char one = 1;
      if (fd < 0 || ::write(ready[1], &one, 1) != 1) ::_exit(1);
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);

    int result = -1;
    if (c.byDescriptor) {
      const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      result = platform::startDetachedProcessFromFile(fd, {program});
      ::close(fd);
    } else {
      result = platform::startDetachedProcess(program, {program});
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(pollUntil([&] { return std::filesystem::exists(marker); }));
    ::waitpid(writer, nullptr, 0);
  }
}

}  // namespace
