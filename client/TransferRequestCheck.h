#pragma once
// The check of a create-transfer request before a transfer is made for it, so that a request that
// cannot work is refused at once with a clear error instead of being created (and held) for a start
// that must fail. Only what the "transferConfig" object of the request gives is checked:
//   mode     "...engine.mode" absent (a download), "SEND" or "RECEIVE"; any other value (another
//            spelling, a number) is refused rather than taken for a download;
//   servers  a "...engine.servers" member must be a JSON text holding at least one server that the
//            library can read (Plx::parseServers: a target, valid host and relay names, known
//            protocols); without one, "...engine.url_list" must be a text that is not empty.
//
// A pure function of the request text; std::invalid_argument with the reason when the request is
// refused. The library's own checks at the start (destination, files, certificates) still apply.

#include <string>

namespace client {

void checkTransferRequest(const std::string& request);

}  // namespace client
