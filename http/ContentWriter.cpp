/*
 * Sends a request body by calling its body function, if there is one, and then flushing the
 * stream.
 */
#include "http/ContentWriter.h"

namespace rest {

void content_writer::attach(const std::shared_ptr<net::socket_device>&) {}

void content_writer::write(std::ostream& out) { out.flush(); }

void direct_content_writer::write(std::ostream& out) {
  if (body_) body_(out);
  out.flush();
}

}  // namespace rest
