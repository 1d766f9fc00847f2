#pragma once
// A cipher-library BIO over a socket handle that it does not close. It sends with MSG_NOSIGNAL, so a
// peer that went away gives an error instead of SIGPIPE, and reports EAGAIN as "retry" for
// non-blocking handles.

struct bio_st;  // the cipher library's BIO

namespace rest {
namespace net {

// A new BIO over handle, or null when the library cannot make one. The caller owns it.
bio_st* newSocketBio(int handle);

}  // namespace net
}  // namespace rest
