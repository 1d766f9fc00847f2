// The launcher's command line: the options parser and the browser message taken from the raw text.
//
// Input: a choice of form, then the command line (bytes read as UTF-8, or as raw UTF-16 code units,
// lone surrogates and NULs included).
//
// Properties:
// - neither parse nor extractBrowserMessage throws, and the installer command pair is consistent with
//   the option map;
// - the message is exactly what follows the first "msg=" of the text as received, or empty;
// - a command line that starts with a tesclient URL (any letter case, after any run of blanks, tabs
//   and quotes, escaped or not) yields no option and no error line, whatever words follow, the
//   installer's and the watchdog's options among them;
// - what follows "msg=" never reaches a log line.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "launcher/CmdArgParser.h"
#include "logging/Logger.h"
#include "platform/Utf16Codec.h"

namespace {

constexpr char kSecret[] = "S3CRET-TOKEN-5d1e";

std::vector<std::string>& lines() {
  static std::vector<std::string> kept;
  return kept;
}

void captureLines() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger::set_line_callback([](logger::level, const std::string& line) { lines().push_back(line); });
    logger::get_logger("CmdArgParser")->set_level(logger::trace);
  });
}

std::u16string commandLine(FuzzedDataProvider& input, bool raw) {
  if (!raw) return platform::utf8ToUtf16(input.ConsumeRandomLengthString(400));
  std::u16string text;
  for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 200); n > 0 && input.remaining_bytes() >= 2; --n)
    text += static_cast<char16_t>(input.ConsumeIntegral<std::uint16_t>());
  return text;
}

std::u16string withRandomCase(const std::u16string& text, FuzzedDataProvider& input) {
  std::u16string mixed = text;
  for (char16_t& c : mixed)
    if (c >= u'a' && c <= u'z' && input.ConsumeBool()) c = static_cast<char16_t>(c - u'a' + u'A');
  return mixed;
}

bool anyLineHolds(const std::string& text) {
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  captureLines();
  lines().clear();
  FuzzedDataProvider input(data, size);
  const int form = input.ConsumeIntegralInRange<int>(0, 2);
  const bool raw = input.ConsumeBool();
  std::u16string text;
  std::u16string prefix;
  if (form == 1) {
    static const char16_t* const leaders[] = {u" ", u"\t", u"\"", u"\\\""};
    for (int n = input.ConsumeIntegralInRange<int>(0, 6); n > 0; --n)
      prefix += leaders[input.ConsumeIntegralInRange<int>(0, 3)];
    prefix += withRandomCase(u"tesclient:", input);
    text = prefix + commandLine(input, raw);
    if (input.ConsumeBool()) text += u" --uninstall --autoRestart --checkRunning --commit=x";
  } else if (form == 2) {
    prefix = commandLine(input, raw);
    text = prefix + u"msg=" + platform::utf8ToUtf16(kSecret) + commandLine(input, raw);
  } else {
    text = commandLine(input, raw);
  }

  CmdArgParser parser;
  parser.parse(text);
  parser.extractBrowserMessage(text);

  const std::size_t marker = text.find(u"msg=");
  FUZZ_CHECK(parser.getBrowserMessage() == (marker == std::u16string::npos ? u"" : text.substr(marker + 4)));

  const CmdArgParser::InstallArgs args = parser.getInstallArgs();
  FUZZ_CHECK(args.first.empty() || !parser.getOptions().empty());
  FUZZ_CHECK(!args.first.empty() || args.second.empty());
  FUZZ_CHECK(args.first != "uninstall" || args.second.empty());

  if (form == 1) {
    FUZZ_CHECK(parser.getOptions().empty());
    FUZZ_CHECK(!anyLineHolds("Parsing command line args failed"));
  }
  if (form == 2 && platform::utf16ToUtf8(prefix).find(kSecret) == std::string::npos) FUZZ_CHECK(!anyLineHolds(kSecret));
  return 0;
}
