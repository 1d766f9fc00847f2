#pragma once
// The TLS limit of a transfer on this machine: a file through one TLS 1.2 connection over loopback
// between two threads of the benchmark. The sender reads the file in 64000-byte pieces (as the engine
// reads a file into its data elements) and writes each with one SSL_write; the receiver reads with
// SSL_read into 64 KiB and writes what it gets to the destination file, or drops it when no destination
// is given. Nothing else: no framing, no protocol, no logs.
//
// CPU is the process's (both threads; the benchmark runs nothing else meanwhile).

#include <string>

#include "bench/transfer_peers/PeerProcess.h"
#include "bench/transfer_peers/PeerRun.h"
#include "bench/transfer_peers/RsaCertificate.h"

namespace bench {

// `ciphers`: an OpenSSL TLS 1.2 cipher list ("ECDHE-RSA-AES256-GCM-SHA384", "eNULL:@SECLEVEL=0").
PeerRun runRawTlsStream(const RsaCertificate& identity, const std::string& ciphers, const std::string& source,
                        const std::string& destination, CorePair cores);

}  // namespace bench
