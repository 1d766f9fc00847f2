#include "launcher/CmdArgParser.h"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "common/Utf8String.h"
#include "logging/LogText.h"

namespace po = boost::program_options;

namespace {

constexpr char kMessageMarker[] = "msg=";
constexpr char16_t kWideMessageMarker[] = u"msg=";
constexpr std::size_t kMarkerLength = sizeof kMessageMarker - 1;
constexpr char kScheme[] = "tesclient:";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> split;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && isBlank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !isBlank(text[at])) ++at;
    if (at > start) split.push_back(text.substr(start, at - start));
  }
  return split;
}

po::options_description declaredOptions() {
  po::options_description options("Allowed options", 80, 40);
  options.add_options()
      ("commit", po::value<std::string>()->implicit_value(CmdArgParser::kDefaultInstallType), "commit with name")
      ("rollback", po::value<std::string>()->implicit_value(CmdArgParser::kDefaultInstallType), "rollback with name")
      ("uninstall", "uninstall")
      ("autoRestart", "restart app processes")
      ("checkRunning", "restart app processes if they are not running");
  return options;
}

// The library's default style, with whole option names only.
constexpr int kStyle = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;

// A value of commit or rollback comes only after "=": "--commit fullExeInstall" is the option without
// a value and a token that is no option. The library would take the next token as the value of an
// option whose value is optional, so a bare option is given its default value before it parses.
std::vector<std::string> withValuesJoined(std::vector<std::string> words) {
  for (std::string& word : words)
    if (word == "--commit" || word == "--rollback") word += std::string("=") + CmdArgParser::kDefaultInstallType;
  return words;
}

}  // namespace

CmdArgParser::CmdArgParser() : log_(logger::get_logger("CmdArgParser")) {}

std::string CmdArgParser::redacted(const std::string& text) {
  const std::size_t marker = text.find(kMessageMarker);
  return marker == std::string::npos ? text : text.substr(0, marker + kMarkerLength) + kRedacted;
}

bool CmdArgParser::isSchemeUrl(const std::string& token) {
  std::size_t start = 0;
  while (start < token.size() && (isBlank(token[start]) || token[start] == '"')) ++start;
  const std::size_t length = sizeof kScheme - 1;
  return token.size() >= start + length && ::strncasecmp(token.c_str() + start, kScheme, length) == 0;
}

std::size_t CmdArgParser::schemeUrlStart(const std::string& text) {
  const std::size_t length = sizeof kScheme - 1;
  for (std::size_t at = 0; at + length <= text.size(); ++at) {
    if (::strncasecmp(text.c_str() + at, kScheme, length) != 0) continue;
    // The scheme starts an argument when only quotes (escaped ones too: \") stand between it and a blank
    // or the text's start; inside a word ("--commit=tesclient:x", "mytesclient:") it is no URL.
    std::size_t start = at;
    while (start > 0 && (text[start - 1] == '"' || text[start - 1] == '\\')) --start;
    if (start == 0 || isBlank(text[start - 1])) return start;
  }
  return std::string::npos;
}

void CmdArgParser::parse(const std::u16string& commandLine) {
  std::string text;
  try {
    text = trimmed(fileops::Utf8String(commandLine).getString());
    // Options stand only before the request and before a URL: a browser may hand the URL over unquoted,
    // split at its blanks, so nothing after its start is an option.
    std::string head = text.substr(0, std::min(text.find(kMessageMarker), schemeUrlStart(text)));
    while (!head.empty() && (isBlank(head.back()) || head.back() == '"' || head.back() == '\\')) head.pop_back();
    const std::vector<std::string> words = tokens(head);
    if (words.empty() && schemeUrlStart(text) != std::string::npos) {
      if (log_->is_enabled(logger::trace)) log_->trace("command line is a tesclient URL: no options are read");
      return;
    }
    po::store(po::command_line_parser(withValuesJoined(words)).options(declaredOptions()).style(kStyle).run(), options_);
    po::notify(options_);
  } catch (const po::error_with_option_name& e) {
    // The library writes its message by replacing placeholders ("%original_token%", ...) until none is
    // left, so a token that holds one itself ("-z%original_token%") would keep it busy for ever: such
    // a line names the option without the library's message.
    logError(text, text.find('%') == std::string::npos ? std::string(e.what())
                                                       : "invalid option '" + e.get_option_name() + "'");
  } catch (const std::exception& e) {
    logError(text, e.what());
  }
}

void CmdArgParser::logError(const std::string& text, const std::string& error) const {
  if (log_->is_enabled(logger::error))
    // The arguments are the caller's text and the library quotes a token of it: escaped, neither can
    // start a line of its own.
    log_->error("Parsing command line args failed, args: '", logger::escaped(redacted(text)),
                "', error: ", logger::escaped(error));
}

void CmdArgParser::extractBrowserMessage(const std::u16string& commandLine) {
  const std::size_t marker = commandLine.find(kWideMessageMarker);
  if (marker != std::u16string::npos) browserMessage_ = commandLine.substr(marker + kMarkerLength);
}

std::string CmdArgParser::getInstallCommand() const {
  for (const char* command : {"commit", "rollback", "uninstall"})
    if (options_.count(command) != 0) return command;
  if (log_->is_enabled(logger::trace)) log_->trace("command line args do not contain install args");
  return std::string();
}

CmdArgParser::InstallArgs CmdArgParser::getInstallArgs() const {
  if (!options_.empty()) {
    const std::string command = getInstallCommand();
    if (!command.empty())
      return {command, command == "uninstall" ? std::string() : options_[command].as<std::string>()};
  }
  if (log_->is_enabled(logger::debug)) log_->debug("Arguments are not from installer");
  return {};
}
