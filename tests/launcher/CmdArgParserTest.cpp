#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/CmdArgParser.h"
#include "platform/CommandLine.h"
#include "platform/Utf16Codec.h"
#include "tests/support/LineCapture.h"

namespace {

std::u16string wide(const std::string& text) { return platform::utf8ToUtf16(text); }

const char kParseError[] = "Parsing command line args failed, args: '";

class CmdArgParserTest : public ::testing::Test {
 protected:
  CmdArgParserTest() { logger::get_logger("CmdArgParser")->set_level(logger::trace); }

  // The parser after the launcher's calls on `commandLine`.
  static CmdArgParser parsed(const std::string& commandLine) {
    CmdArgParser parser;
    parser.parse(wide(commandLine));
    parser.extractBrowserMessage(wide(commandLine));
    return parser;
  }
  static std::vector<std::string> storedOptions(const CmdArgParser& parser) {
    std::vector<std::string> names;
    for (const auto& option : parser.getOptions()) names.push_back(option.first);
    return names;
  }
  // The parse-error lines written so far.
  std::vector<std::string> errorLines() const {
    std::vector<std::string> errors;
    for (const std::string& line : lines_.lines())
      if (line.find(kParseError) != std::string::npos) errors.push_back(line);
    return errors;
  }

  LineCapture lines_;
};

TEST_F(CmdArgParserTest, OptionsMessagesAndInstallerCommands) {
  struct Case {
    const char* commandLine;
    std::vector<std::string> options;  // stored, in name order
    CmdArgParser::InstallArgs installArgs;
    const char* message;
    bool parseError;
  };
  const Case cases[] = {
      {"", {}, {"", ""}, "", false},
      {"--commit", {"commit"}, {"commit", "msiInstall"}, "", false},
      {"--rollback=fullExeInstall", {"rollback"}, {"rollback", "fullExeInstall"}, "", false},
      {"--uninstall", {"uninstall"}, {"uninstall", ""}, "", false},
      // A separate token is no value of an option whose value is optional, and is not stored.
      {"--commit fullExeInstall", {"commit"}, {"commit", "msiInstall"}, "", false},
      // The order of the checks decides, not that of the tokens.
      {"--rollback=x --commit=y", {"commit", "rollback"}, {"commit", "y"}, "", false},
      {" \t --autoRestart\t  ", {"autoRestart"}, {"", ""}, "", false},
      {"--autoRestart     --checkRunning", {"autoRestart", "checkRunning"}, {"", ""}, "", false},
      {"tesclient://launch?x=1&msg=abc", {}, {"", ""}, "abc", false},
      {"tesclient://a?msg=one&msg=two", {}, {"", ""}, "one&msg=two", false},
      {"--bogus", {}, {"", ""}, "", true},
      {"--checkRunning=yes", {}, {"", ""}, "", true},
      // Whole names only: no abbreviation selects an option.
      {"--un", {}, {"", ""}, "", true},
      {"--r", {}, {"", ""}, "", true},
      {"--commit --bogus", {}, {"", ""}, "", true},
      // Quotes mean nothing: a quoted value with a blank is two tokens.
      {"--commit=\"a b\"", {"commit"}, {"commit", "\"a"}, "", false},
      // The request may follow an option; what follows "msg=" is the page's, not options.
      {"--commit msg=xyz --uninstall", {"commit"}, {"commit", "msiInstall"}, "xyz --uninstall", false},
  };
  for (const Case& c : cases) {
    lines_.clear();
    const CmdArgParser parser = parsed(c.commandLine);
    EXPECT_EQ(storedOptions(parser), c.options) << c.commandLine;
    EXPECT_EQ(parser.getInstallArgs(), c.installArgs) << c.commandLine;
    EXPECT_EQ(platform::utf16ToUtf8(parser.getBrowserMessage()), c.message) << c.commandLine;
    EXPECT_EQ(errorLines().size(), c.parseError ? 1u : 0u) << c.commandLine;
    EXPECT_EQ(lines_.hasLineEndingWith("Arguments are not from installer"), c.installArgs.first.empty())
        << c.commandLine;
  }
}

TEST_F(CmdArgParserTest, TheErrorLineQuotesTheTrimmedArgumentsAndTheLibrary) {
  parsed("  --bogus --autoRestart ");
  EXPECT_EQ(errorLines().size(), 1u);
  ASSERT_TRUE(lines_.hasLineEndingWith(std::string(kParseError) +
                                       "--bogus --autoRestart', error: unrecognised option '--bogus'"));
  EXPECT_EQ(parsed("--uninstall").getInstallCommand(), "uninstall");
  lines_.clear();
  EXPECT_EQ(parsed("--autoRestart").getInstallCommand(), "");
  EXPECT_TRUE(lines_.hasLineEndingWith("command line args do not contain install args"));
}

// An argument that holds a line break is shown escaped, in the arguments and in the library's message
// that quotes it: it cannot start a log line of its own.
TEST_F(CmdArgParserTest, TheErrorLineKeepsAnArgumentsLineBreaksInsideIt) {
  parsed("--checkRunning\n[Main-ERROR]forged\r --autoRestart");
  ASSERT_EQ(errorLines().size(), 1u);
  EXPECT_TRUE(lines_.hasLineEndingWith(std::string(kParseError) +
                                       "--checkRunning\\n[Main-ERROR]forged\\r --autoRestart', error: "
                                       "unrecognised option '--checkRunning\\n[Main-ERROR]forged\\r'"))
      << errorLines()[0];
  for (const std::string& line : lines_.lines())
    EXPECT_EQ(line.substr(0, line.size() - 1).find_first_of("\r\n"), std::string::npos) << line;
}

// Found by fuzzing: the option library writes its message by replacing its placeholders until none is
// left, so an argument that holds one kept the launcher busy for ever. Such an error names the option.
TEST_F(CmdArgParserTest, AnArgumentHoldingThePlaceholdersOfTheLibrarysMessageEndsInTheErrorLine) {
  for (const char* line : {"-z%original_token%", "--x%option%y", "--commit --commit=%value%%canonical_option%"}) {
    SCOPED_TRACE(line);
    lines_.clear();
    parsed(line);
    ASSERT_EQ(errorLines().size(), 1u);
    EXPECT_NE(errorLines()[0].find(std::string(kParseError) + line + "', error: "), std::string::npos)
        << errorLines()[0];
  }
}

// The web page's request never reaches the log: the line stops at "msg=".
TEST_F(CmdArgParserTest, TheErrorLineRedactsTheMessage) {
  const CmdArgParser parser = parsed("--bogus msg=token=s3cr3t --alsoBogus=s3cr3t");
  EXPECT_EQ(platform::utf16ToUtf8(parser.getBrowserMessage()), "token=s3cr3t --alsoBogus=s3cr3t");
  ASSERT_EQ(errorLines().size(), 1u);
  EXPECT_TRUE(lines_.hasLineEndingWith(std::string(kParseError) + "--bogus msg=**msg redacted**', error: "
                                                                   "unrecognised option '--bogus'"));
  for (const std::string& line : lines_.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_EQ(CmdArgParser::redacted("a msg=b msg=c"), "a msg=**msg redacted**");
  EXPECT_EQ(CmdArgParser::redacted("no message"), "no message");
}

// A URL never selects a mode, whatever it holds; its request is still taken.
TEST_F(CmdArgParserTest, ATesclientUrlYieldsNoOptions) {
  for (const std::string url : {"tesclient://launch?a=1 --uninstall --commit=x --autoRestart msg=req --checkRunning",
                                "TesClient:x --bogus --checkRunning=1 msg=req --checkRunning",
                                "\"tesclient:x --uninstall msg=req --checkRunning"}) {
    lines_.clear();
    const CmdArgParser parser = parsed(url);
    EXPECT_TRUE(parser.getOptions().empty()) << url;
    EXPECT_EQ(platform::utf16ToUtf8(parser.getBrowserMessage()), "req --checkRunning") << url;
    EXPECT_TRUE(errorLines().empty()) << url;
  }
  // Only the scheme's own name, and only where it starts an argument; options before the URL count.
  EXPECT_FALSE(parsed("--uninstall tesclient:x").getOptions().empty());
  EXPECT_EQ(parsed("--commit=tesclient:x").getInstallArgs(), CmdArgParser::InstallArgs("commit", "tesclient:x"));
  EXPECT_FALSE(CmdArgParser::isSchemeUrl("tesclients:x"));
  EXPECT_FALSE(CmdArgParser::isSchemeUrl("tesclient"));
}

// A URL argument that starts with blanks or quotes is still a URL: the words it holds never select a
// mode, whether it comes first or after a real option, and however the program's arguments were joined.
TEST_F(CmdArgParserTest, AUrlAfterBlanksOrQuotesIsNeverReadForOptions) {
  struct Case {
    std::vector<std::string> arguments;  // as the program received them
    std::size_t options;                 // the options read
  };
  const Case cases[] = {
      {{"  tesclient:x --uninstall msg=abc"}, 0},
      {{"\t\"tesclient:x --autoRestart --checkRunning\""}, 0},
      {{"\"\"  TESCLIENT:x --commit=fullExeInstall"}, 0},
      {{"  tesclient:x --uninstall", "msg=abc"}, 0},
      {{" ", "tesclient:x", "--uninstall", "--autoRestart"}, 0},
      {{"--checkRunning", "  tesclient:x --uninstall --autoRestart msg=abc"}, 1},
      {{"--checkRunning", "\" tesclient:x --uninstall\""}, 1},
  };
  for (const Case& c : cases) {
    const std::string line = platform::joinCommandLineArguments(c.arguments);
    SCOPED_TRACE(line);
    lines_.clear();
    const CmdArgParser parser = parsed(line);
    EXPECT_EQ(parser.getOptions().size(), c.options);
    EXPECT_EQ(parser.getOptions().count("uninstall") + parser.getOptions().count("autoRestart") +
                  parser.getOptions().count("commit"),
              0u);
    EXPECT_EQ(parser.getInstallCommand(), "");
    EXPECT_TRUE(errorLines().empty());
  }
}

// The message is everything after the first "msg=" of the text as received: untrimmed, undecoded,
// wide text kept as it is; without one an earlier message stays.
TEST_F(CmdArgParserTest, TheMessageIsTakenFromTheRawText) {
  CmdArgParser parser;
  const std::u16string withQuote = u"\"tesclient://x?msg=%7B\"a\"%20\u00e9\t \"";
  parser.extractBrowserMessage(withQuote);
  EXPECT_EQ(parser.getBrowserMessage(), u"%7B\"a\"%20\u00e9\t \"");
  parser.extractBrowserMessage(u"ms");
  parser.extractBrowserMessage(u"MSG=upper case is no marker");
  EXPECT_EQ(parser.getBrowserMessage(), u"%7B\"a\"%20\u00e9\t \"");
  parser.extractBrowserMessage(u"x msg=");
  EXPECT_EQ(parser.getBrowserMessage(), u"");
}

}  // namespace
