#pragma once
// Writers of request bodies. A streamed request writes its body right after the headers through the
// writer its method holds.

#include <functional>
#include <memory>
#include <ostream>

namespace rest {
namespace net {
class socket_device;
}

// Writes the body of a request to an output stream.
using body_function = std::function<void(std::ostream&)>;

// The writer of an empty body: it only flushes the stream.
class content_writer {
 public:
  content_writer() = default;
  explicit content_writer(body_function body) : body_(std::move(body)) {}
  virtual ~content_writer() = default;
  content_writer(const content_writer&) = delete;
  content_writer& operator=(const content_writer&) = delete;

  // Receives the connection's device before the body is written; keeps nothing.
  virtual void attach(const std::shared_ptr<net::socket_device>& device);
  virtual void write(std::ostream& out);

 protected:
  body_function body_;
};

// Writes the body exactly as its body function produces it, then flushes.
class direct_content_writer : public content_writer {
 public:
  explicit direct_content_writer(body_function body) : content_writer(std::move(body)) {}
  void write(std::ostream& out) override;
};

}  // namespace rest
