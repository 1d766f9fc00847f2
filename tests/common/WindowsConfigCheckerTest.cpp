/*
 * Derives expected Windows NT version strings from small JSON registry files, and checks the form
 * of the bitness, MAC address and volume serial and the text built for system error codes. For
 * each version case a new path goes into TESSARIN_REGISTRY_FILE before a new checker is built and
 * asked. The machine values differ from host to host, so they are tested by pattern and by
 * agreement with a forked child that computes them again.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "common/WindowsConfigChecker.h"
#include "common/WindowsErrorMessage.h"
#include "platform/MachineIdentity.h"
#include "tests/support/TempFolder.h"

// The major and minor numbers replace CurrentVersion only when that is "6.3" and the major is a
// non-zero number; a missing minor counts as 0, so "6.3" with 10 gives 10.0. A CurrentVersion that
// is absent or not text gives "bad", even beside a valid major number.
TEST(WindowsConfigChecker, OsVersionFromTheRegistry) {
  struct Case {
    const char* values;  // members of the CurrentVersion key, or nullptr for no file
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "Windows NT bad"},
      {"", "Windows NT bad"},
      {R"("CurrentVersion": "6.1", "CurrentMajorVersionNumber": 10)", "Windows NT 6.1"},
      {R"("CurrentVersion": "6.3", "CurrentMajorVersionNumber": 10, "CurrentMinorVersionNumber": 0)",
       "Windows NT 10.0"},
      {R"("CurrentVersion": "6.3", "CurrentMajorVersionNumber": 10)", "Windows NT 10.0"},
      {R"("CurrentVersion": "6.3", "CurrentMajorVersionNumber": 11, "CurrentMinorVersionNumber": 2)",
       "Windows NT 11.2"},
      {R"("CurrentVersion": "6.3", "CurrentMajorVersionNumber": 0, "CurrentMinorVersionNumber": 4)",
       "Windows NT 6.3"},
      {R"("CurrentVersion": "6.3", "CurrentMajorVersionNumber": "10")", "Windows NT 6.3"},
      {R"("CurrentVersion": "6.3")", "Windows NT 6.3"},
      {R"("CurrentVersion": 6)", "Windows NT bad"},
      {R"("CurrentMajorVersionNumber": 10)", "Windows NT bad"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    std::string path = temp.file("registry.json");
    if (c.values)
      path = temp.write("registry.json", std::string(R"({"HKLM": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {)") +
                                             c.values + "}}}");
    setenv("TESSARIN_REGISTRY_FILE", path.c_str(), 1);
    EXPECT_EQ(WindowsConfigChecker().getOsVersion(), c.expected) << (c.values ? c.values : "no file");
  }
}

TEST(WindowsConfigChecker, BitnessMacAndSerialForms) {
  WindowsConfigChecker checker;
  EXPECT_EQ(checker.getBitness(), "Win64");

  const std::string mac = checker.getMacAddress();
  // A host without a network adapter is allowed: the address is then the empty text.
  if (platform::firstAdapterMacAddress())
    EXPECT_TRUE(std::regex_match(mac, std::regex(R"(([0-9A-F]{2}\.){5}[0-9A-F]{2})"))) << mac;
  else
    EXPECT_EQ(mac, "");
  const std::string serial = checker.getVolumeSerial();
  // The pattern still lets through ten digits such as 9999999999, so the next check holds the
  // value to 32 bits.
  EXPECT_TRUE(std::regex_match(serial, std::regex(R"(0|[1-9][0-9]{0,9})"))) << serial;
  EXPECT_LE(std::stoull(serial), 4294967295ull);

  // Another process describes the same machine.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither goes on with the parent's tests nor flushes
  // output buffers copied by the fork.
  if (pid == 0) {
    WindowsConfigChecker child;
    const std::string text = child.getMacAddress() + "|" + child.getVolumeSerial();
    const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string fromChild;
  char buffer[64];
  // Reading ends when no write end of the pipe is open, so the parent must have closed its own
  // first or this loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) fromChild.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(fromChild, mac + "|" + serial);
}

TEST(WindowsErrorMessage, SystemTextOrFallback) {
  EXPECT_EQ(getWindowsErrorMessage(2), "Windows error (2) No such file or directory");
  EXPECT_EQ(getWindowsErrorMessage(13), "Windows error (13) Permission denied");
  const std::string fallback =
      ") Unknown. Cannot retrieve verbose error information from system. Formatting messgage failed with error code 22";
  EXPECT_EQ(getWindowsErrorMessage(9999), "Windows error (9999" + fallback);
  // 4000000000 does not fit a signed 32-bit int; the message must print it unsigned.
  EXPECT_EQ(getWindowsErrorMessage(4000000000u), "Windows error (4000000000" + fallback);
}
