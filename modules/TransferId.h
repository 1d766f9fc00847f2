#pragma once
// TransferId: the id of one transfer, a byte string compared byte by byte (case matters).

#include <string>

class TransferId {
 public:
  explicit TransferId(std::string id) : id_(std::move(id)) {}
  TransferId(const TransferId&) = default;
  TransferId& operator=(const TransferId&) = default;
  virtual ~TransferId() = default;

  bool operator==(const TransferId& other) const { return id_ == other.id_; }
  bool operator!=(const TransferId& other) const { return id_ != other.id_; }
  const std::string& toString() const { return id_; }

 private:
  std::string id_;
};
