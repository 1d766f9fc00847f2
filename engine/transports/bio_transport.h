#pragma once
// Transport BIOs: OpenSSL BIO methods through which the TLS layer and plain channel traffic read and
// write a transport's connection, so that the TLS library never touches a socket itself.
//
// "tcp_transport" carries a TCP socket. Its method is made once per process, on the first use of the
// constructor (safe against concurrent first uses; a method that could not be made is tried again at
// the next call), with a BIO type of a new index ORed with 0x500 (source/sink, descriptor).
//   read / write   recv / send (MSG_NOSIGNAL). A result of 0 or less with the socket error 10035
//                  (would block), 112 or 126, or a negative result without an error number, sets the
//                  retry flags; 0 with no error is the end of the stream.
//   puts           a write of the text's length.
//   control        get/set close flag; flush and duplicate 1; reset 1; pending: bytes waiting (FIONREAD),
//                  also stored through the pointer, -1 before init; set descriptor: ends the current
//                  socket as destroy does and takes the new one (32 bits read from the pointer) with
//                  the close flag from the number; get descriptor: the socket (also stored), -1 before
//                  init; anything else 0.
//   destroy        with the close flag set: the socket is closed at once when BIO_TRANSPORT_CLOSE_NOW is
//                  among the BIO's flags, otherwise handed to SockShutdown for a graceful close.
// A BIO is used by the thread of the connection that owns it, under that connection's lock.

#include <openssl/bio.h>

#include <cstdint>

// The private BIO flag "close at once".
constexpr int BIO_TRANSPORT_CLOSE_NOW = 0x800000;

// A new BIO over socket (init 1); close_flag 1 makes the BIO own the socket. Null on failure.
BIO* bio_tcp_transport_new(int32_t socket, int32_t close_flag);
