/*
 * Matches words against a prefix table and uses the same search to recognise URL schemes.
 * url_parse first finds the pieces as pointers and lengths inside the input, checks them all, and
 * writes the outputs last, so a failed call leaves them untouched.
 */
#include "engine/platform/str_lookup.h"

#include <cstring>

#include "engine/platform/str_number.h"

namespace {

constexpr str_prefix_entry scheme_words[] = {{"http", 4}, {"cvwan", 5}, {"cvtcp", 5}, {"", 0}};
// Runs parallel to scheme_words: the index found there selects the default port here, so both must
// keep the same order.
constexpr int32_t scheme_ports[] = {80, 49221, 49221};

// Writes n + 1 bytes, terminator included; out must have that room.
void lower_copy(char* out, const char* from, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = from[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out[n] = '\0';
}

}  // namespace

int32_t str_lookup_prefix(const char* word, const str_prefix_entry* table) {
  if (word == nullptr || table == nullptr) return -1;
  const size_t n = strlen(word);
  for (int32_t i = 0; table[i].text != nullptr && table[i].text[0] != '\0' && table[i].min_length > 0; ++i) {
    // With {"http", 4}, "htt" is too short and "https" differs at its fifth character, so neither
    // matches.
    if (n >= static_cast<size_t>(table[i].min_length) && strncmp(table[i].text, word, n) == 0 &&
        strlen(table[i].text) >= n) {
      return i;
    }
  }
  return -1;
}

int32_t url_parse(const char* url, char* scheme, char* target_host, char* relay_host, int32_t* port) {
  if (url == nullptr) return -1;
  const size_t n = strlen(url);
  if (n >= 384) return -1;
  const char* slashes = strstr(url, "//");
  if (slashes == nullptr) return -2;
  const size_t prefix = static_cast<size_t>(slashes - url);
  // At most 15 characters before the slashes, the colon among them, leave at most 14 for the
  // scheme, which fits scheme_text with its terminator.
  if (prefix > 15 || strpbrk(url, "\r\n") != nullptr) return -1;
  const char* colon = static_cast<const char*>(memchr(url, ':', prefix));
  if (colon == nullptr) return -1;
  char scheme_text[16];
  lower_copy(scheme_text, url, static_cast<size_t>(colon - url));
  const int32_t index = str_lookup_prefix(scheme_text, scheme_words);
  if (index < 0) return -2;
  int32_t the_port = scheme_ports[index];

  const char* host = slashes + 2;
  size_t host_length = strlen(host);
  if (const char* port_colon = strchr(host, ':')) {
    host_length = static_cast<size_t>(port_colon - host);
    int32_t value;
    // The number parser accepts digits to the end of the string, so any text after the port makes
    // the URL fail.
    if (str_to_int32(port_colon + 1, &value) != 0 || value < 1 || value > 65535) return -1;
    the_port = value;
  }
  const char* at = static_cast<const char*>(memchr(host, '@', host_length));
  size_t target_length = host_length;
  size_t relay_length = 0;
  // Without '@' the relay is an empty range at the end of the host, so the copy below writes just
  // a terminator.
  const char* relay = host + host_length;
  if (at != nullptr) {
    target_length = static_cast<size_t>(at - host);
    relay = at + 1;
    relay_length = host_length - target_length - 1;
    if (relay_length < 1 || relay_length > 127) return -1;
  }
  if (target_length > 127) return -1;

  if (scheme != nullptr) memcpy(scheme, scheme_text, strlen(scheme_text) + 1);
  if (target_host != nullptr) lower_copy(target_host, host, target_length);
  if (relay_host != nullptr) lower_copy(relay_host, relay, relay_length);
  if (port != nullptr) *port = the_port;
  return 0;
}
