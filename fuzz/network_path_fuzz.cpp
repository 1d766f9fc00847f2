// The network-path test of watched folders on folder texts from the portal's subscriptions.
//
// Properties: it never throws and always ends; a UNC-looking text is a network path without asking the
// file system; any other text asks the file system about the text itself, then only ever shorter
// prefixes of it (or "." for a relative one), each at most once, and takes the first answer; with no
// answer at all it is local.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/NetworkPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: which probe answers (0 for none), and whether the answer is a network type.
  const std::size_t answering = data[0] & 0x3F;
  const std::uint32_t answer = (data[0] & 0x40) ? 0x6969u : 0xEF53u;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> asked;
  const auto probe = [&](const std::string& path) -> std::optional<std::uint32_t> {
    asked.push_back(path);
    FUZZ_CHECK(asked.size() <= text.size() + 2);
    if (asked.size() == answering) return answer;
    return std::nullopt;
  };
  const bool network = platform::isNetworkPath(text, probe);

  if (text.empty() || platform::looksLikeUncPath(text)) {
    FUZZ_CHECK(asked.empty());
    FUZZ_CHECK(network == !text.empty());
    return 0;
  }
  FUZZ_CHECK(!asked.empty() && asked.front() == text);
  std::set<std::string> distinct(asked.begin(), asked.end());
  FUZZ_CHECK(distinct.size() == asked.size());
  for (std::size_t n = 1; n < asked.size(); ++n) {
    const std::string& path = asked[n];
    if (path == ".") {
      FUZZ_CHECK(text[0] != '/');
      continue;
    }
    FUZZ_CHECK(path.size() < asked[n - 1].size() && text.compare(0, path.size(), path) == 0);
  }
  const bool answered = answering >= 1 && answering <= asked.size();
  if (answered) FUZZ_CHECK(asked.size() == answering && network == (answer == 0x6969u));
  if (!answered) FUZZ_CHECK(!network);
  return 0;
}
