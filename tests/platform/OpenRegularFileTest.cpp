#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/OpenRegularFile.h"
#include "tests/support/TempFolder.h"

// A FIFO no one writes would block an ordinary open: it is refused at once, as a folder, a device and a
// missing file are; a regular file, also through a link, is opened and read from its start.
TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverBlocks) {
  TempFolder temp;
  const std::string file = temp.write("plain.bin", "abc");
  const std::string link = temp.file("link.bin");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = temp.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const std::string& path : {file, link}) {
    SCOPED_TRACE(path);
    std::FILE* stream = platform::openRegularFileForReading(path);
    ASSERT_NE(stream, nullptr);
    char bytes[8] = {0};
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, stream), 3u);
    EXPECT_EQ(std::string(bytes), "abc");
    std::fclose(stream);
  }
  for (const std::string& path : {fifo, temp.path(), std::string("/dev/zero"), temp.file("missing")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::openRegularFileForReading(path), nullptr);
  }
}
