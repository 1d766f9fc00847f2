// The port file of the local link: what a reader believes, and that each publication changes the mark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/AppEnvironment.h"
#include "modules/LocalLinkPort.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(LocalLinkPort, OnlyAWellFormedPortIsBelieved) {
  const struct {
    const char* text;
    std::uint16_t port;
  } cases[] = {
      {"10001\n", 10001}, {"1", 1},   {"65535\n", 65535}, {"0\n", 0},      {"65536\n", 0}, {"", 0},
      {"\n", 0},          {"-5\n", 0}, {" 80\n", 0},      {"80\n\n", 0},   {"80x\n", 0},   {"123456\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(link_port::parse(c.text), c.port) << "\"" << c.text << "\"";
}

TEST(LocalLinkPort, AReaderFallsBackToTheConfiguredPortUnlessTheFileIsThisUsersOwn) {
  TempFolder folder;
  const auto environment = AppEnvironment::create(fileops::FilePath(folder.path()));
  const std::string file = link_port::filePath(*environment);
  EXPECT_EQ(file, folder.path() + "/TessarinClient.port");
  EXPECT_EQ(link_port::read(*environment, 10001), 10001);  // nothing published
  EXPECT_EQ(link_port::mark(*environment), "");

  ASSERT_EQ(link_port::publish(*environment, 43210), 0);
  EXPECT_EQ(folder.read("TessarinClient.port"), "43210\n");
  EXPECT_EQ(link_port::read(*environment, 10001), 43210);
  const std::string first = link_port::mark(*environment);
  EXPECT_NE(first, "");
  ASSERT_EQ(link_port::publish(*environment, 43210), 0);
  EXPECT_NE(link_port::mark(*environment), first);  // the same port again is news: a new listen

  folder.write("TessarinClient.port", "not a port\n");
  EXPECT_EQ(link_port::read(*environment, 10001), 10001);
  folder.write("TessarinClient.port", std::string(100, '1'));
  EXPECT_EQ(link_port::read(*environment, 10001), 10001);

  // A link in its place, even to a good file, is not believed.
  const std::string elsewhere = folder.write("elsewhere", "43210\n");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(elsewhere, file);
  EXPECT_EQ(link_port::read(*environment, 10001), 10001);

  // Another user's file (root can make one).
  std::filesystem::remove(file);
  folder.write("TessarinClient.port", "43210\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(link_port::read(*environment, 10001), 10001);
  }
}

}  // namespace
