/*
 * Checks how a transfer's settings become the table of texts that the engine reads. Properties,
 * files, servers and proxy parts are set on a transfer or directly on a variable table, and the
 * tests then read the table or its engine copy. Time stamps, log names and log folders are covered
 * as well, with a fixed clock passed in so that the expected text is known. For a whole transfer,
 * prepareEngineTable has to run before the table holds the collected settings.
 */
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/prop_table.h"
#include "sdk/Transfer.h"
#include "sdk/TransferVariableTable.h"
#include "tests/sdk/support/TransferProbe.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";

// 5 March 2024, 14:07:09 and 123 microseconds, in the zone the test sets.
int64_t fixedClock() {
  struct tm local {};
  // tm counts years from 1900 and months from 0, so 2 in the next line is March.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  // The clock counts microseconds: seconds times 1000000, plus 123, which appears in the stamp as
  // "000123".
  return static_cast<int64_t>(mktime(&local)) * 1000000 + 123;
}

class TransferProperties : public sdk_test::EngineThreadTest {};

TEST_F(TransferProperties, TimeStampAndLogFileNameFollowTheInjectedClock) {
  Plx::DownloadImpl transfer(fixedClock);
  // The process id follows the dot, so it has to be computed at run time.
  const std::string stamp = "-2024-03-05-14-07-09-000123." + std::to_string(getpid());
  EXPECT_EQ(stamp, transfer.getTimestamp());
  EXPECT_EQ("plx_sdk" + stamp, transfer.getLogFileName());
  transfer.setLogFilePrefix("run");
  EXPECT_EQ("run" + stamp, transfer.getLogFileName());
}

TEST_F(TransferProperties, LogFolderAndVerboseSwitch) {
  TempFolder temp;
  Plx::Download transfer;
  // Returns 0 when the folder was created and -1 when it was not. The path is remembered even
  // after a failure, as the getLogPath check below shows.
  EXPECT_EQ(0, transfer.setLogDirectory(temp.file("logs")));
  EXPECT_EQ(-1, transfer.setLogDirectory(temp.file("logs")));  // exists already
  EXPECT_EQ(-1, transfer.setLogDirectory(temp.file("a/b")));   // one level only
  EXPECT_EQ(temp.file("a/b"), transfer.getLogPath());

  Plx::Upload other;
  EXPECT_EQ("", other.getLogPath());
  EXPECT_FALSE(other.isVerboseLogging());
  other.setVerboseLogging(true);
  EXPECT_TRUE(other.isVerboseLogging());
  EXPECT_EQ("finer", other.getProperty(P + "logging"));
  // Switching off writes "info", not the initial level "fine", so on and off do not restore the
  // starting value.
  other.setVerboseLogging(false);
  EXPECT_EQ("info", other.getProperty(P + "logging"));

  // The run's verbose flag: only "finer" and "finest", exactly.
  const struct {
    const char* value;
    bool verbose;
  } cases[] = {{"fine", false}, {"finer", true}, {"finest", true}, {"FINEST", false}, {"finest ", false}, {"", false}};
  for (const auto& c : cases) {
    Plx::DownloadImpl impl;
    impl.setProperty(P + "logging", c.value);
    // Carries the level from the property to the flag. The match is exact: other case or a
    // trailing blank counts as not verbose.
    impl.syncVerboseLogging();
    EXPECT_EQ(c.verbose, impl.isVerboseLogging()) << c.value;
  }
}

TEST_F(TransferProperties, LogPathFallsBackToTheEngineTable) {
  Plx::DownloadImpl transfer;
  // Written straight to the table, bypassing the transfer's own properties, so only the fallback
  // can find it.
  transfer.variableTable()->set(P + "logging.path", "/var/log/x");
  EXPECT_EQ("/var/log/x", transfer.getLogPath());
}

TEST_F(TransferProperties, HttpProxyLivesInTheEngineTable) {
  Plx::Download transfer;
  EXPECT_EQ("", transfer.getHttpProxy());
  // An empty part leaves the stored one alone, so host and port can be given in separate calls:
  // first "proxy:", then "proxy:3128".
  transfer.setHttpProxy("proxy", "");
  EXPECT_EQ("proxy:", transfer.getHttpProxy());
  transfer.setHttpProxy("", "3128");
  EXPECT_EQ("proxy:3128", transfer.getHttpProxy());
  EXPECT_EQ("", transfer.getProperty(P + "http.proxy_host"));  // not in the property map
}

TEST_F(TransferProperties, VariableTableKeepsValuesAndSetsFilesOnce) {
  Plx::TransferVariableTable table;
  table.set(P + "user", "alice");
  table.set(P + "user", "");  // an empty value changes nothing
  table.set("", "x");
  EXPECT_EQ("alice", table.get(P + "user"));
  EXPECT_FALSE(table.has(P + "files"));
  // An empty list creates no entry, and therefore does not use up the single time that files can
  // be set.
  table.setFiles({});
  EXPECT_FALSE(table.has(P + "files"));
  table.setFiles({"a", "b"});
  // In memory the separator is three characters, two backslashes and an n, and it follows each
  // name including the last. The second setFiles below has no effect.
  EXPECT_EQ("a\\\\nb\\\\n", table.get(P + "files"));
  table.setFiles({"c"});
  EXPECT_EQ("a\\\\nb\\\\n", table.get(P + "files"));
  table.setMode(true);
  EXPECT_EQ("RECEIVE", table.get(P + "mode"));
  table.setMode(false);
  EXPECT_EQ("SEND", table.get(P + "mode"));
  // replace with an empty value removes the entry, where set would have left it untouched.
  table.replace(P + "user", "");
  EXPECT_FALSE(table.has(P + "user"));

  // The engine's copy leaves the servers and the file encryption configuration out.
  table.setServers("[]");
  table.set(P + "file_crypt_config", "{}");
  // The copy belongs to the caller and has to be freed with prop_table_free.
  prop_table* copy = table.copyTable();
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(nullptr, prop_get(copy, (P + "servers").c_str()));
  EXPECT_EQ(nullptr, prop_get(copy, (P + "file_crypt_config").c_str()));
  EXPECT_STREQ("a\\\\nb\\\\n", prop_get(copy, (P + "files").c_str()));
  prop_table_free(copy);
}

// Names with a backslash before "n" come back whole, in both directions.
TEST_F(TransferProperties, FileNamesSurviveTheJoinAndTheEnginesSplit) {
  // Names picked to collide with the separator: "\new" contains a backslash and n, a share such as
  // "\\nas01" begins with exactly the separator's three characters, and a trailing backslash runs
  // into the separator that follows it.
  const std::vector<std::vector<std::string>> lists = {
      {"C:\\new\\a.txt"},
      {"a", "C:\\new"},
      {"\\\\nas01\\share\\f.txt"},
      {"x", "\\\\nas01\\share\\f.txt", "D:\\data\\n1\\"},
      {"C:\\dir\\", "b"},
      {"plain"},
  };
  for (const auto& names : lists) {
    const std::string joined = Plx::TransferVariableTable::joinFiles(names);
    EXPECT_EQ(names, Plx::TransferVariableTable::splitFiles(joined)) << joined;
  }
  // Texts in the other forms the engine reads: two-character separators, line feeds, empty entries.
  const struct {
    const char* text;
    std::vector<std::string> names;
  } texts[] = {
      {"a\\nb", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\\\\nb", {"a", "b"}},
      {"\\\\n", {}},
      {"\\\\n\\\\n", {}},
      {"", {}},
  };
  for (const auto& t : texts) EXPECT_EQ(t.names, Plx::TransferVariableTable::splitFiles(t.text)) << t.text;
}

TEST_F(TransferProperties, EngineTableAtTheStart) {
  Plx::UploadImpl transfer;
  transfer.setFiles({"f1", "f2"});
  transfer.setSubfolder("sub");
  transfer.setServers({"a"});
  Plx::Server own;
  // A server built by hand has no protocols until some are added, while setServers gives its hosts
  // the three default ones; the expected JSON shows both.
  own.setHost("b");
  own.setCaCertificate("OWN");
  transfer.addServer(own);
  // Used only for servers without a certificate of their own: "a" receives it, "b" keeps "OWN".
  transfer.setProperty(P + "ca_certificate", "DEFAULT");
  transfer.setProperty(P + "empty", "");
  transfer.prepareEngineTable();
  const auto& table = *transfer.variableTable();
  EXPECT_EQ("SEND", table.get(P + "mode"));
  EXPECT_EQ("f1\\\\nf2\\\\n", table.get(P + "files"));
  EXPECT_EQ("sub", table.get(P + "subfolder"));
  EXPECT_FALSE(table.has(P + "target_file_name"));
  // A property set to empty text does not reach the table, just like a target name that was not
  // set.
  EXPECT_FALSE(table.has(P + "empty"));
  EXPECT_EQ("%zdx_default_directory%", table.get(P + "destination_dir"));
  // The comparison is on exact text, so it also fixes the alphabetical order of the keys and the
  // line feed at the end.
  EXPECT_EQ(
      "[{\"caCert\":\"DEFAULT\",\"protocols\":{\"http\":8080,\"tcp\":0,\"udp\":0},\"relays\":[],\"target\":\"a\"},"
      "{\"caCert\":\"OWN\",\"protocols\":{},\"relays\":[],\"target\":\"b\"}]\n",
      table.get(P + "servers"));
}

}  // namespace
