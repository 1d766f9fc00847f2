/*
 * Walks the answer section of a raw DNS message with the resolver library's parser and hands A and
 * CNAME names to the callback as it meets them. A bad record ends the walk, but names passed
 * before it stay delivered and counted.
 */
#include "engine/platform/net_dns_answer.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>

int32_t net_dns_answer_names(const unsigned char* answer, int32_t length, void (*add)(void* user, const char* name),
                             void* user) {
  if (answer == nullptr || length <= 0 || add == nullptr) return 0;
  ns_msg message;
  if (ns_initparse(answer, length, &message) != 0) return 0;
  int32_t passed = 0;
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) break;
    const int type = ns_rr_type(record);
    if (type != ns_t_a && type != ns_t_cname) continue;
    const char* owner = ns_rr_name(record);
    if (owner != nullptr && owner[0] != '\0' && std::strlen(owner) < 128) {
      add(user, owner);
      ++passed;
    }
    if (type == ns_t_cname) {
      char target[NS_MAXDNAME];
      // The target may be stored compressed, with pointers back into earlier parts of the message,
      // so expanding it needs the bounds of the whole message and not just the record's data.
      if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record), target, sizeof target) <
          0) {
        break;
      }
      if (target[0] != '\0' && std::strlen(target) < 128) {
        add(user, target);
        ++passed;
      }
    }
  }
  return passed;
}
