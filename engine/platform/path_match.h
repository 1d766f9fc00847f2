#pragma once
// The wildcard match of directory walks: case-sensitive, character by character.
//
//   *       any run of characters; a run of asterisks counts as one. At the end of the pattern it
//           matches whatever is left, also nothing; elsewhere the rest of the pattern must match at a
//           position before the end of the name (so it needs at least one character to try).
//   ?...?   a run of k question marks matches any 0 to k characters.
//   [abc]   one character of the set; "[^abc]" or "[!abc]" one character not in it. No ranges; the
//           first ']' ends the set. A pattern that ends inside a set, or no name character left for a
//           set, does not match.
//   \c      c literally (a '\' that ends the pattern stands for itself).
//   other   the same character.
//
// The match runs in time proportional to pattern length times name length (a set of pattern
// positions advanced over the name), so hostile patterns cannot make it backtrack exponentially.
// Callers that need a case-blind match fold case first. Pure function, safe on any thread.

#include <cstdint>

// 1 when name matches pattern, 0 otherwise (also when either is null).
int32_t path_match(const char16_t* pattern, const char16_t* name);
