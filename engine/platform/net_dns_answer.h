#pragma once
// The names in a DNS answer, as the local host list takes them: for every A record of the answer
// section its owner name, for every CNAME record its owner name and its target.
//
// The answer is outside input (it comes from a DNS server): a message that does not parse, a record
// that does not, or a name that does not expand ends the walk; names that do not fit in 128 bytes
// with their NUL are skipped. Pure function, safe on any thread.

#include <cstdint>

// Calls add(user, name) for each name, in answer order; the number of names passed.
int32_t net_dns_answer_names(const unsigned char* answer, int32_t length, void (*add)(void* user, const char* name),
                             void* user);
