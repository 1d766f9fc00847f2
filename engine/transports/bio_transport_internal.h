#pragma once
// What the transport BIO methods share (bio_transport.h is the contract): the one-time making of a
// method, the shared create and puts operations, and the table by which the generic operations find a
// BIO's transport from its method name. Each transport's BIO file adds its kind to that table.

#include <openssl/bio.h>

#include <cstdint>

struct bio_transport_kind {
  const char* name;
  // 0 ready, 1 timed out, -1 error; for_write 0 waits for reading.
  int32_t (*wait)(BIO* bio, int32_t for_write, int32_t timeout_ms);
  int32_t (*set_blocking)(BIO* bio, int32_t blocking);
};

struct bio_transport_ops {
  int (*write)(BIO* bio, const char* data, int length);
  int (*read)(BIO* bio, char* data, int length);
  long (*ctrl)(BIO* bio, int command, long number, void* pointer);
  int (*destroy)(BIO* bio);
};

// The method kept in *cell, made under the process-wide method lock on first use: a new BIO index ORed
// with 0x500, the name, the operations, and the shared create and puts. Null when it cannot be made
// (the half-made method is freed and *cell stays null, so the next call tries again).
BIO_METHOD* bio_transport_method(BIO_METHOD** cell, const char* name, const bio_transport_ops& ops);

// Shared create: init 0, all BIO flags cleared, a zero-filled data block; 0 when the block cannot be had.
int bio_transport_create(BIO* bio);
// Shared destroy tail: init 0, all flags cleared, the data block freed.
void bio_transport_release(BIO* bio);

// The TCP method's kind operations (bio_tcp.cpp).
int32_t bio_tcp_wait(BIO* bio, int32_t for_write, int32_t timeout_ms);
int32_t bio_tcp_set_blocking(BIO* bio, int32_t blocking);

// The HTTP method's kind operations (bio_http.cpp).
int32_t bio_http_wait(BIO* bio, int32_t for_write, int32_t timeout_ms);
int32_t bio_http_set_blocking(BIO* bio, int32_t blocking);
// The UDP method's kind operations (bio_udp.cpp).
int32_t bio_udp_wait(BIO* bio, int32_t for_write, int32_t timeout_ms);
int32_t bio_udp_set_blocking(BIO* bio, int32_t blocking);
