// The control-channel protocol's lines and decisions: byte-exact lines, the state table of received
// lines, statistics line forms, exit-code switching and the completion check.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// Sink given to the line builders: user is the test's vector, and push_back makes a string copy of
// the line, so the text stays valid if the builder reuses its buffer. It returns 0 for every line,
// and builders given this sink still run to the end.
int32_t collect(void* user, const char* line) {
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return 0;
}

// No separator is added between lines, so the expected texts below also check that each line
// brings its own newline; a missing or doubled one fails the comparison.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line;
  return all;
}

TEST(SessionControlLines, ZdxLinesByteForByte) {
  // The value goes out as given, with quotes added around it: the C++ literal's two backslashes
  // are one character, and the expected line holds one as well.
  const session_zdx_values values{"sess-1", 24, "host.example", "DOMAIN\\me", "windows", 1};
  std::vector<std::string> lines;
  ASSERT_EQ(session_build_zdx_lines(&values, collect, &lines), 1);
  EXPECT_EQ(joined(lines),
            "ZDX_LOGBASE=sess-1\nZDX_AGENT_PROTOCOL=24\nZDX_MASTER_HOST=host.example\nZDX_MASTER_USER=\"DOMAIN\\me\"\n"
            "ZDX_MASTER_SYSTEM_TYPE=windows\nZDX_USE_DATACHANNEL=yes\nZDX_STREAM_TERM_MSG_SUPPORT=yes\n"
            "ZDX_STATISTICS_PERIOD=1\nZDX_HEARTBEATS=REQUESTED\n");
  // The joined text can't show how it was split into calls. Nine newlines and nine calls together
  // show that the sink gets one line per call.
  EXPECT_EQ(lines.size(), 9u);
}

// Encryption 0, 1 and 2 become the words high, none and off, and receiving turns -target into
// -source. The trace word follows a space that is written even when the word is empty, so two of
// the lines end in a space before the newline. The first control state comes from the encryption
// alone: 4 for off, 1 for the other two.
TEST(SessionControlLines, ExecuteLineForms) {
  struct Case {
    bool object_agent, receiving;
    int32_t encryption;
    const char* trace;
    const char* expected;
    int32_t first_state;
  } cases[] = {
      {false, false, 0, "", "execute zdx_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 -cleanlogs \n", 1},
      {false, true, 1, "-trace", "execute zdx_file_agnt -source -sslauth serveronly -encryption none -slave -streams 2 -cleanlogs -trace\n", 1},
      {true, false, 2, "", "execute zdx_object_agnt -target -sslauth serveronly -encryption off -slave -streams 2 -cleanlogs \n", 4},
  };
  for (const auto& c : cases) {
    char buffer[512];
    ASSERT_EQ(session_format_execute(buffer, sizeof buffer, c.object_agent, c.receiving, c.encryption, c.trace), 1);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(session_first_control_state(c.encryption), c.first_state);
  }
}

// The braces zero the whole struct, so fields not named here start as zero, null or false. Such
// fields drop their line from the definition: the push test gets no follow_symlinks or
// udp_transfer line, the pull test no bandwidth_limit or certified_delivery line.
session_package_values push_values() {
  session_package_values v{};
  v.server_host = "server.example";
  v.user = "alice";
  v.local_host = "laptop";
  v.local_account = "laptop\\alice";
  v.destination_property = "/in";
  v.destination_dir = "/in/";
  v.sandbox_dir = "/sandbox";
  v.retries = 3;
  v.package_session_id = "ps-9";
  return v;
}

// In a push, destination_property becomes tgt_directory and destination_dir becomes the
// target_directory variable, so mixing up the two shows as "/in" against "/in/". The sandbox
// directory does not appear, and the source names and directory are sent as "not applicable".
TEST(SessionControlLines, PushPackageDefinition) {
  session_package_values v = push_values();
  v.bandwidth_limit = 5000;
  v.certified_delivery = "yes";
  std::vector<std::string> lines;
  ASSERT_EQ(session_build_package_definition(&v, collect, &lines), 1);
  EXPECT_EQ(joined(lines),
            "file_transfer_type push\npackage_name itc_transfer\ncheck_type timesize>t\nbandwidth_limit 5000\n"
            "src_node_list laptop\nsrc_user \"laptop\\alice\"\nvarvalue _src_names_cmd \"not applicable\"\n"
            "src_directory \"not applicable\"\ntgt_node_list server.example\ntgt_user \"alice\"\ntgt_directory \"/in\"\n"
            "certified_delivery yes\n"
            "varvalue additionalheaderinf \"client_type=jte jte_user=alice jobname=CTE_Upload pkgflow=push\" global\n"
            "varvalue target_directory \"/in/\"\nretries 3\nvarvalue session_id \"ps-9\"\nEnd_Of_Transaction\n");
}

TEST(SessionControlLines, PullPackageDefinitionWithFilesAndPackageId) {
  session_package_values v = push_values();
  // Receiving swaps the two ends: the server and its user become the source, the local host and
  // account the target. The sandbox directory then goes out as source_directory, and neither
  // destination value is used.
  v.receiving = true;
  v.udp = true;
  v.follow_symlinks = "no";
  // One list is sent twice, once under each of the two variable names set below, with its
  // semicolons unchanged.
  v.files = "a.txt;b.txt";
  v.files_name = "com.tessarin.interactivetransfer.engine.files";
  v.sdk_files_name = "com.tessarin.interactivetransfer.engine.sdk_files";
  v.package_id = "P1";
  std::vector<std::string> lines;
  ASSERT_EQ(session_build_package_definition(&v, collect, &lines), 1);
  EXPECT_EQ(joined(lines),
            "file_transfer_type pull\npackage_name itc_transfer\ncheck_type timesize>t\nfollow_symlinks no\nudp_transfer yes\n"
            "src_node_list server.example\nsrc_user \"alice\"\n"
            "varvalue com.tessarin.interactivetransfer.engine.files \"a.txt;b.txt\"\n"
            "varvalue com.tessarin.interactivetransfer.engine.sdk_files \"a.txt;b.txt\"\n"
            "src_directory /\ntgt_node_list laptop\ntgt_user \"laptop\\alice\"\ntgt_directory \"not applicable\"\n"
            "varvalue additionalheaderinf \"client_type=jte jte_user=alice packageid=P1 jobgrpname=CorvexaJteTransfers pkgflow=pull\" global\n"
            "varvalue source_directory \"/sandbox\"\nretries 3\nvarvalue session_id \"ps-9\"\nEnd_Of_Transaction\n");
}

TEST(SessionControlLines, PackageDefinitionStopsAtALineTooLong) {
  session_package_values v = push_values();
  // The directory alone is as long as the line size, so with its keyword, quotes and newline it
  // cannot fit. The string has to outlive the build call, because the values take only its c_str
  // pointer.
  const std::string long_dir(SESSION_PACKAGE_LINE_SIZE, 'd');
  v.destination_property = long_dir.c_str();
  std::vector<std::string> lines;
  // A 0 result does not mean that nothing was sent: lines before the failing one have already
  // reached the sink and are not taken back.
  EXPECT_EQ(session_build_package_definition(&v, collect, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tgt_user \"alice\"\n");  // nothing after the line that did not fit

  // A long file list of a pull gets a buffer of its own and still goes out.
  session_package_values pull = push_values();
  pull.receiving = true;
  const std::string files(40000, 'f');
  pull.files = files.c_str();
  pull.files_name = "n1";
  pull.sdk_files_name = "n2";
  // The sink appends, so without this the lines of the failed push would shift the index checked
  // below. In the new list three header lines, src_node_list, src_user and n1 take places 0 to 5,
  // which puts n2 at 6.
  lines.clear();
  EXPECT_EQ(session_build_package_definition(&pull, collect, &lines), 1);
  EXPECT_EQ(lines[6], "varvalue n2 \"" + files + "\"\n");
}

TEST(SessionControlLines, AgentCommandsAreNumberedAndCut) {
  char buffer[SESSION_COMMAND_BUFFER_SIZE + 32];
  ASSERT_EQ(session_format_agent_command(buffer, sizeof buffer, 0, "heartbeat"), 1);
  EXPECT_STREQ(buffer, "command: 0heartbeat\n");
  // The number and the text are joined without a space. A command's own newline is kept and
  // another is added, so this one is followed by an empty line.
  ASSERT_EQ(session_format_agent_command(buffer, sizeof buffer, 7, "setbwlimits 10::\n"), 1);
  EXPECT_STREQ(buffer, "command: 7setbwlimits 10::\n\n");
  // An overlong command is not an error, unlike an overlong package line: the text is cut to
  // SESSION_AGENT_COMMAND_MAX characters, the newline still follows and the result is 1.
  const std::string huge(20000, 'x');
  ASSERT_EQ(session_format_agent_command(buffer, sizeof buffer, 1, huge.c_str()), 1);
  EXPECT_EQ(std::string(buffer), "command: 1" + std::string(SESSION_AGENT_COMMAND_MAX, 'x') + "\n");
}

TEST(SessionControlLines, StatisticsLineForms) {
  char buffer[SESSION_STATS_LINE_SIZE];
  tecl_session_stats zero{};
  // The flag is both input and output: the first sending line carries initbwthrtl and clears it,
  // so the next one no longer does. With all figures zero that next line is just the bare prefix
  // without a trailing space, while a receiving session still writes tgtflbytes=0.
  uint8_t pending = 1;
  ASSERT_EQ(session_format_stats_line(buffer, sizeof buffer, &zero, false, &pending), 1);
  EXPECT_STREQ(buffer, "stats_update: tgtflbytes=0\n");
  EXPECT_EQ(pending, 1);  // a receiving session does not carry the initial throttle
  ASSERT_EQ(session_format_stats_line(buffer, sizeof buffer, &zero, true, &pending), 1);
  EXPECT_STREQ(buffer, "stats_update: initbwthrtl=0\n");
  EXPECT_EQ(pending, 0);
  ASSERT_EQ(session_format_stats_line(buffer, sizeof buffer, &zero, true, &pending), 1);
  EXPECT_STREQ(buffer, "stats_update:\n");

  tecl_session_stats s{};
  // Above the 32-bit range on purpose of the check: cut to 32 bits, 5000000000 would print as
  // 705032704. The figures left at zero, dirs_skipped and bytes_received, have no entry in the
  // expected line.
  s.session_transferred = 5000000000LL;
  s.post_processing_errors = 1;
  s.files_to_transfer = 3;
  s.dirs_to_transfer = 1;
  s.tb = 6000000000LL;
  s.files_transferred = 2;
  s.dirs_transferred = 1;
  s.files_skipped = 1;
  s.dirs_skipped = 0;
  s.skipped = 10;
  s.bytes_received = 0;
  s.bytes_sent = 5000000000LL;
  s.acked = 4000;
  ASSERT_EQ(session_format_stats_line(buffer, sizeof buffer, &s, true, &pending), 1);
  EXPECT_STREQ(buffer, "stats_update: tgtflbytes=5000000000 pe=1 tf=3 td=1 tb=6000000000 ft=2 dt=1 fs=1 fbdatskp=10 nwsent=5000000000 nwacked=4000\n");
}

TEST(SessionControlLines, ExitCodeSwitching) {
  struct Case {
    int32_t code, permission, failed, missing, expected;
  } cases[] = {
      {32, 2, 2, 0, 64},  // every failed file lacked permission
      {32, 1, 2, 0, 32},  // one failed for another reason
      {32, 0, 0, 1, 17},  // files missing, none failed
      {32, 0, 1, 1, 32},  // missing and failed: the agent's code stays
      {0, 2, 2, 1, 0},    // success is never switched
      {5, 0, 0, 0, 5},
  };
  // Equal permission and failed counts are not enough for 64: with both at 0 and one file missing
  // the result is 17. So 64 also needs at least one failed file.
  for (const auto& c : cases) {
    tecl_session_stats s{};
    s.permission_errors = c.permission;
    s.files_failed = c.failed;
    s.files_missing = c.missing;
    EXPECT_EQ(session_switch_exit_code(c.code, &s), c.expected) << c.code << " " << c.permission << " " << c.failed;
  }
}

// Blanks and a carriage return around the number are accepted, but a sign, trailing letters, an
// empty text or a value beyond 32 bits makes the parse fail.
TEST(SessionControlLines, CompletionCodeParsing) {
  struct Case {
    const char* text;
    int32_t ok, code;
  } cases[] = {{"0", 1, 0}, {"5", 1, 5}, {" 59\r", 1, 59}, {"-1", 0, 0}, {"x", 0, 0}, {"", 0, 0}, {"12abc", 0, 0}, {"99999999999", 0, 0}};
  for (const auto& c : cases) {
    // No row expects 1234, so a parser that reports success without storing a code is caught.
    // After a failure the value is not checked, and callers should not rely on it.
    int32_t code = 1234;
    EXPECT_EQ(session_parse_completion_code(c.text, &code), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
}

TEST(SessionControlLines, CompletionCheck) {
  // The second argument is true for a receiving session, the opposite of the flag of
  // session_format_stats_line. Transferred, skipped and failed files all count as settled: 1 + 1 +
  // 1 reaches the 3 expected. With the failed file taken away, 2 of 3 leaves the transfer open.
  tecl_session_stats s{};
  s.files_to_transfer = 3;
  s.files_transferred = 1;
  s.files_skipped = 1;
  s.files_failed = 1;
  EXPECT_TRUE(session_transfer_complete(&s, true, SESSION_WAITING_ACTIVE_COMPLETION, false));
  EXPECT_FALSE(session_transfer_complete(&s, true, SESSION_ACTIVE, false));
  s.files_failed = 0;
  EXPECT_FALSE(session_transfer_complete(&s, true, SESSION_WAITING_ACTIVE_COMPLETION, false));

  // Missing files count as settled too, so 1 + 1 covers both files, and the single directory is
  // counted separately.
  tecl_session_stats u{};
  u.files_to_transfer = 2;
  u.dirs_to_transfer = 1;
  u.files_transferred = 1;
  u.files_missing = 1;
  u.dirs_transferred = 1;
  EXPECT_FALSE(session_transfer_complete(&u, false, SESSION_ACTIVE, false));  // manifest exchange not done
  EXPECT_TRUE(session_transfer_complete(&u, false, SESSION_ACTIVE, true));
  // Once the session waits for the agent the check is false even with full counts, which keeps a
  // repeated check from sending a second postpackage.
  EXPECT_FALSE(session_transfer_complete(&u, false, SESSION_WAITING_AGENT_COMPLETION, true));

  char buffer[64];
  ASSERT_EQ(session_format_postpackage(buffer, sizeof buffer, false), 1);
  EXPECT_STREQ(buffer, "command: postpackage normal\n");
  ASSERT_EQ(session_format_postpackage(buffer, sizeof buffer, true), 1);
  EXPECT_STREQ(buffer, "command: postpackage error\n");
}

TEST(SessionControlLines, CancelAndBandwidthCommands) {
  char buffer[SESSION_COMMAND_BUFFER_SIZE];
  // The host fills managername and the time fills cmdtransid. The text ends without a newline,
  // unlike the bandwidth commands below.
  ASSERT_EQ(session_format_cancel_command(buffer, sizeof buffer, "laptop", 1700000000L), 1);
  EXPECT_STREQ(buffer,
               "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>sdk</originator_jid><methodCall>"
               "<methodName>cancel</methodName><params><param><value><struct><member><name>header</name><value><struct>"
               "<member><name>managername</name><value>laptop</value></member><member><name>cmdsource</name><value>GUI"
               "</value></member></struct></value></member></struct></value></param><param><value><struct><member><name>"
               "cmdproperties</name><value><struct><member><name>cmdpriority</name><value>0</value></member><member><name>"
               "cmdtransid</name><value>1700000000</value></member></struct></value></member></struct></value></param>"
               "<param><value><struct><member><name>jobid</name><value>SDK</value></member></struct></value></param>"
               "</params></methodCall></XMLCMD>");

  ASSERT_EQ(session_format_bandwidth_command(buffer, sizeof buffer, 1000000), 1);
  EXPECT_STREQ(buffer, "setbwlimits 1000000::\n");
  // The three fields are limit, floor and ceiling, separated by colons. A negative value leaves
  // its field empty, whereas 0 is a real value and is written, as in "::0".
  ASSERT_EQ(session_format_wan_command(buffer, sizeof buffer, 100, -1), 1);
  EXPECT_STREQ(buffer, "setbwlimits :100:\n");
  ASSERT_EQ(session_format_wan_command(buffer, sizeof buffer, 100, 900), 1);
  EXPECT_STREQ(buffer, "setbwlimits :100:900\n");
  ASSERT_EQ(session_format_wan_command(buffer, sizeof buffer, -1, 0), 1);
  EXPECT_STREQ(buffer, "setbwlimits ::0\n");
  // With both values negative there is nothing to change, and the 0 result tells the caller to
  // send no command.
  EXPECT_EQ(session_format_wan_command(buffer, sizeof buffer, -1, -1), 0);
}

// The same text can mean different things by state: "#get_package" is passed over in state 1 but
// acts in 4, "reinitializeSSL" acts in 3 and not in 2, and a completion is ignored in state 8.
// Text that fits nothing is reported as unexpected in state 4.
TEST(SessionControlLines, ReceivedLinesByState) {
  struct Case {
    int32_t state;
    const char* text;
    session_line_action action;
    const char* rest;
  } cases[] = {
      {1, "launching execution interface", LINE_LAUNCHED, nullptr},
      {1, "#get_package", LINE_NOTHING, nullptr},
      {3, "reinitializeSSL", LINE_REINITIALIZE_SSL, nullptr},
      {2, "reinitializeSSL", LINE_NOTHING, nullptr},
      {4, "#agent_do_heartbeats", LINE_HEARTBEATS_REQUESTED, nullptr},
      {4, "#get_package", LINE_GET_PACKAGE, nullptr},
      {4, "hello", LINE_UNEXPECTED, nullptr},
      {5, "hostname: srv", LINE_HOSTNAME, "srv"},
      {5, "data_channel_port: 4000", LINE_DATA_CHANNEL_PORT, "4000"},
      {5, "udp_session_port: 4001", LINE_UDP_SESSION_PORT, "4001"},
      {5, "#agent_started", LINE_AGENT_STARTED, nullptr},
      {5, "#agent_prepackage_fails", LINE_PREPACKAGE_FAILS, nullptr},
      {5, "\x1bNFILE_RENAMED_AT_TGT:a", LINE_CONTROL_MESSAGE, nullptr},
      {6, "stats_update: tgtflbytes=1", LINE_STATS_UPDATE, "tgtflbytes=1"},
      {6, "command: complete 0", LINE_AGENT_COMMAND, "complete 0"},
      {6, "slave_done: pe=0", LINE_SLAVE_DONE, "pe=0"},
      {6, "#agent_heartbeat", LINE_NOTHING, nullptr},
      {6, "hostname: srv", LINE_NOTHING, nullptr},
      {6, "#agent_started", LINE_NOTHING, nullptr},
      {8, "command: complete 0", LINE_NOTHING, nullptr},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a pointer left by an earlier row can't pass the check. For prefixed
    // lines rest starts after the colon and the space: "hostname: srv" gives "srv".
    const char* rest = nullptr;
    EXPECT_EQ(session_classify_line(c.state, c.text, &rest), c.action) << c.state << " " << c.text;
    if (c.rest != nullptr) {
      EXPECT_STREQ(rest, c.rest);
    }
  }
  EXPECT_EQ(session_record_completion_code(30011), 60);
  EXPECT_EQ(session_record_completion_code(41027), 33);
  EXPECT_EQ(session_record_completion_code(41128), 32);
  // A record number without a completion code of its own gives -1, which can't be confused with
  // the success code 0.
  EXPECT_EQ(session_record_completion_code(41000), -1);
  EXPECT_STREQ(session_control_state_name(4), "slave agent inititialization step 1");
  EXPECT_STREQ(session_control_state_name(8), "being terminated");
}

}  // namespace
