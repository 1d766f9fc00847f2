#pragma once
// CmdArgParser: the launcher's command line, an interface that four callers speak: the installer
// package ("--commit[=<install type>]", "--rollback[=<install type>]", "--uninstall"), the watchdog
// ("--autoRestart"), the scheduled task ("--checkRunning") and the browser, which starts the launcher
// with a URL of the "tesclient" scheme whose text after "msg=" is the web page's request.
//
// parse reads the long options (Boost.Program_options): the text, converted to UTF-8 and trimmed of
// blanks and tabs, is split at runs of blanks and tabs (quotes mean nothing), and the tokens are read
// in the library's default style but that an option must be named whole: "--un" is no abbreviation of
// "--uninstall" but an undeclared option. A value of commit or rollback must be joined with "=";
// without one it is "msiInstall". Tokens that are not options are passed over.
//
// The browser's request never selects a mode and never reaches the log:
// - a "tesclient:" URL (any letter case) starts wherever the scheme follows the text's start or a blank
//   with nothing but double quotes (escaped or not) between (so `"  tesclient:x --uninstall"`, one argument with
//   leading blanks, is a URL too); options are read only from the text before it, never from the
//   words the URL holds, and a command line that starts with one has no options at all;
// - the options are read from the text before the first "msg=" only: the request after it is the web
//   page's, not options, and so no error text can quote it;
// - the error line shows the text up to and including "msg=", then "**msg redacted**".
// The error line's texts (the arguments and the library's message, which may quote a token) have their
// control characters escaped (logger::escaped): an argument cannot start a log line of its own.
// Every error (an undeclared option, a value for a switch, an option given twice, ...) is that one
// error line and nothing else: the map keeps what the library stored, empty for an error found while
// reading the tokens.
//
// extractBrowserMessage takes everything after the first "msg=" of the command line as received,
// unchanged (no decoding, no trimming); without "msg=" the message stays as it was.

#include <string>
#include <utility>

#include <boost/program_options/variables_map.hpp>

#include "logging/Logger.h"

class CmdArgParser {
 public:
  // {command, install type}: "commit", "rollback", "uninstall" or ""; the type is "" for uninstall
  // and for no command.
  using InstallArgs = std::pair<std::string, std::string>;

  static constexpr const char* kDefaultInstallType = "msiInstall";
  static constexpr const char* kRedacted = "**msg redacted**";

  CmdArgParser();

  // `commandLine`: as the program received it, without the program's name. Never throws.
  void parse(const std::u16string& commandLine);
  void extractBrowserMessage(const std::u16string& commandLine);

  // "commit", else "rollback", else "uninstall" when the map holds it (in this order, whatever the
  // order on the command line); "" with a trace line otherwise.
  std::string getInstallCommand() const;
  // The command and its install type; {"", ""} with a debug line when the map is empty or holds no
  // installer command.
  InstallArgs getInstallArgs() const;

  const boost::program_options::variables_map& getOptions() const { return options_; }
  const std::u16string& getBrowserMessage() const { return browserMessage_; }

  // `text` as the error line shows it: cut after its first "msg=", followed by kRedacted.
  static std::string redacted(const std::string& text);
  // The error line for the command line `text`.
  void logError(const std::string& text, const std::string& error) const;
  // Whether `token` is a URL of the "tesclient" scheme: it starts with "tesclient:" in any letter case,
  // after any blanks, tabs and double quotes.
  static bool isSchemeUrl(const std::string& token);
  // Where the first URL of the "tesclient" scheme in `text` starts (the quotes right before the scheme
  // included), npos when none does; see the rules above.
  static std::size_t schemeUrlStart(const std::string& text);

 private:
  boost::program_options::variables_map options_;
  std::u16string browserMessage_;
  LoggerPtr log_;
};
