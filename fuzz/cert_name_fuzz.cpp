// Certificate name patterns: one label against a pattern ("*", "?", "[set]", "[^set]", "\" escapes,
// letter case ignored), and a host name against a certificate name.
//
// Properties: patternMatches agrees with a plain recursive glob over the same tokens (whose single
// characters are matched by patternMatches itself on one-token patterns); hostNameMatches never
// throws and never accepts a name with a NUL byte; a host name always matches itself.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "http/CertificateVerification.h"

namespace {

// A pattern token: "*", or a pattern that matches exactly one character.
struct Token {
  bool star;
  std::string text;
};

// False for a pattern that can never match (a set without "]", a "\" at the end).
bool tokenize(const std::string& pattern, std::vector<Token>& tokens) {
  for (std::size_t p = 0; p < pattern.size();) {
    const char c = pattern[p];
    if (c == '*') {
      tokens.push_back({true, "*"});
      ++p;
    } else if (c == '\\') {
      if (p + 1 == pattern.size()) return false;
      tokens.push_back({false, pattern.substr(p, 2)});
      p += 2;
    } else if (c == '[') {
      const std::size_t close = pattern.find(']', p + 1);
      if (close == std::string::npos) return false;
      tokens.push_back({false, pattern.substr(p, close - p + 1)});
      p = close + 1;
    } else {
      tokens.push_back({false, std::string(1, c)});
      ++p;
    }
  }
  return true;
}

struct Reference {
  const std::string& text;
  const std::vector<Token>& tokens;
  std::map<std::pair<std::size_t, std::size_t>, bool> memo;

  bool match(std::size_t t, std::size_t k) {
    if (k == tokens.size()) return t == text.size();
    auto found = memo.find({t, k});
    if (found != memo.end()) return found->second;
    bool result;
    if (tokens[k].star)
      result = match(t, k + 1) || (t < text.size() && match(t + 1, k));
    else
      result = t < text.size() && SSLhelper::patternMatches(text.substr(t, 1), tokens[k].text) == 0 && match(t + 1, k + 1);
    memo[{t, k}] = result;
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(40);
  const std::string pattern = input.ConsumeRandomLengthString(40);

  std::vector<Token> tokens;
  const bool possible = tokenize(pattern, tokens);
  Reference reference{text, tokens, {}};
  const bool expected = possible && reference.match(0, 0);
  FUZZ_CHECK((SSLhelper::patternMatches(text, pattern) == 0) == expected);

  const std::string host = input.ConsumeRandomLengthString(80);
  const std::string name = input.ConsumeRemainingBytesAsString();
  const int result = SSLhelper::hostNameMatches(host, name);
  FUZZ_CHECK(result == 0 || result == -1);
  if (host.find('\0') != std::string::npos || name.find('\0') != std::string::npos) FUZZ_CHECK(result == -1);
  // A host name without pattern characters always matches itself.
  if (!host.empty() && host.find_first_of(std::string("*?[\\\0", 5)) == std::string::npos)
    FUZZ_CHECK(SSLhelper::hostNameMatches(host, host) == 0);
  return 0;
}
