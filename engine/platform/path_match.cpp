/*
 * Matches a name against a wildcard pattern without backtracking. The pattern is compiled to a
 * list of tokens, and a set of reachable positions in that list is then advanced over the name one
 * UTF-16 unit at a time. Each round first adds the positions reachable without using a character,
 * then consumes one. The match fails as soon as the set is empty.
 */
#include "engine/platform/path_match.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

enum class kind { star, question, set, literal };

struct token {
  kind type = kind::literal;
  char16_t literal = 0;  // literal
  std::u16string members;  // set
  bool negated = false;    // set
  bool broken = false;     // set without its ']'
};

std::vector<token> compile(const std::u16string& pattern) {
  std::vector<token> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    token t;
    t.type = kind::literal;
    if (c == u'*') {
      // Runs are merged because a star that is not last may stop only while a name character is
      // left: with two star tokens, a** would not match a.
      if (!tokens.empty() && tokens.back().type == kind::star) continue;
      t.type = kind::star;
    } else if (c == u'?') {
      t.type = kind::question;
    } else if (c == u'[') {
      t.type = kind::set;
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == u'^' || pattern[j] == u'!')) {
        t.negated = true;
        ++j;
      }
      // The search starts right behind the negation mark, so [] is an empty set that accepts
      // nothing and [^] accepts any one character. A backslash has no special meaning in a set.
      const size_t close = pattern.find(u']', j);
      if (close == std::u16string::npos) {
        t.broken = true;
        i = pattern.size();
      } else {
        t.members = pattern.substr(j, close - j);
        i = close;
      }
    } else if (c == u'\\' && i + 1 < pattern.size()) {
      t.literal = pattern[++i];
    } else {
      t.literal = c;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool accepts(const token& t, char16_t c) {
  switch (t.type) {
    case kind::star:
    case kind::question:
      return true;
    case kind::set:
      // The broken check comes first, or an unclosed negated set, whose members are empty, would
      // accept everything.
      return !t.broken && ((t.members.find(c) != std::u16string::npos) != t.negated);
    case kind::literal:
      return t.literal == c;
  }
  return false;
}

}  // namespace

int32_t path_match(const char16_t* pattern_text, const char16_t* name_text) {
  if (!pattern_text || !name_text) return 0;
  const std::vector<token> tokens = compile(pattern_text);
  const std::u16string name(name_text);
  const size_t end = tokens.size();
  // Position p means that the first p tokens are matched, so there is one more position than there
  // are tokens. For a*b and the name ab, the star is passed at b, the literal takes it, and
  // position 3, the end, is reached.
  std::vector<char> current(end + 1, 0), next(end + 1, 0);
  current[0] = 1;
  for (size_t at = 0;; ++at) {
    const bool name_left = at < name.size();
    // Epsilon moves: a question mark may match nothing; a star may stop, but only with a name
    // character left to try the rest at. Tokens only move forward, so one pass in order suffices.
    for (size_t p = 0; p < end; ++p) {
      if (!current[p]) continue;
      if (tokens[p].type == kind::question) current[p + 1] = 1;
      if (tokens[p].type == kind::star) {
        if (p + 1 == end) return 1;  // a final star takes whatever is left
        if (name_left) current[p + 1] = 1;
      }
    }
    if (!name_left) return current[end] ? 1 : 0;
    // next still holds the positions of an earlier round after the swap, so it must be cleared.
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (size_t p = 0; p < end; ++p) {
      if (!current[p] || !accepts(tokens[p], name[at])) continue;
      if (tokens[p].type == kind::star)
        next[p] = 1;  // the star goes on eating
      else
        next[p + 1] = 1;
      alive = true;
    }
    // This also rejects names that are too long: for pattern ab and name abc only the end position
    // is left at c, and no token there can take it.
    if (!alive) return 0;
    current.swap(next);
  }
}
