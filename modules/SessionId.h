#pragma once
// SessionId: the id of one local-link session, a random version-4 UUID text (36 characters, see
// modules::randomUuid). Ids compare and order by their text, byte by byte.

#include <string>

class SessionId {
 public:
  explicit SessionId(std::string id) : id_(std::move(id)) {}
  virtual ~SessionId() = default;

  // A new random id.
  static SessionId create();

  const std::string& toString() const { return id_; }
  bool operator==(const SessionId& other) const { return id_ == other.id_; }
  bool operator!=(const SessionId& other) const { return id_ != other.id_; }
  bool operator<(const SessionId& other) const { return id_ < other.id_; }

 private:
  std::string id_;
};
