#pragma once
// NetBIOS name queries (RFC 1002 name service): the resolver's last resort for a short host name.
//
// A query is a 50-byte datagram: a transaction id (15 bits from the cipher library's random
// generator, never a guessable sequence), flags 0x0110 (recursion desired, broadcast), one question
// for the first label of the host upper-cased, blank-padded to 15 characters with the suffix byte 0,
// in first-level encoding, type NB (0x20), class IN. It goes to UDP port 137 of every broadcast
// address of this machine's interfaces (the broadcast list, built on the first query of the process)
// from the host list's cached IPv4 socket.
//
// An answer is accepted only when it comes from port 137 of an address the query went to (a host
// inside the broadcast domain of one of the targets) and net_netbios_parse_answer accepts it: at least
// 62 bytes; response bit, opcode 0, broadcast bit, result code 0; no questions, at least one answer;
// the query's transaction id; an answer name of 1 to 32 bytes and its zero byte; the record's fixed
// part and an address entry inside the datagram, data length above 5. The address is the first name
// entry's.
//
// Queries run under the host-list lock (net_host_list.h). The NetBIOS step of net_resolve is off when
// the NetBIOS fallback setting is (net_resolver.h).

#include <sys/socket.h>

#include <cstdint>

constexpr int32_t NET_NETBIOS_QUERY_SIZE = 50;
constexpr int32_t NET_NETBIOS_ANSWER_MIN = 62;

// The 16-byte NetBIOS name of host; 0, or -1 when the first label is longer than 128 characters.
int32_t net_netbios_name(const char* host, unsigned char name[16]);

// Writes the query for name with the transaction id into packet; NET_NETBIOS_QUERY_SIZE.
int32_t net_netbios_build_query(const unsigned char name[16], uint16_t transaction_id,
                                unsigned char packet[NET_NETBIOS_QUERY_SIZE]);

// 1 with the IPv4 address (network order, as the 4 bytes stand) when the datagram is an accepted
// answer to the transaction, else 0.
int32_t net_netbios_parse_answer(const unsigned char* data, int32_t length, uint16_t transaction_id,
                                 uint32_t* address);

// Builds the broadcast list on the first call of the process (SO_REUSEADDR and SO_BROADCAST on the
// cached IPv4 socket); 1 when there is a target, else 0. The caller holds the host-list lock.
int32_t net_netbios_init();

// Types 0, 1 and 2 only. Up to retries + 1 attempts, each waiting up to timeout_ms (below 1: no wait)
// for an answer. 1 with the address (IPv4, the port) in result, else 0.
int32_t net_netbios_query(const char* host, int32_t port, int32_t type, int32_t retries, int32_t timeout_ms,
                          struct sockaddr_storage* result);

// Replaces the broadcast list by the given IPv4 address texts (each a single host) and the port, for
// tests that answer on the loopback interface; null addresses restore the interfaces' broadcast
// addresses and port 137. Needs the host-list lock (net_host_list_init).
void net_netbios_set_targets(const char* const* addresses, int32_t count, int32_t port);
