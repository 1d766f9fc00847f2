#pragma once
// StringVectorDeserializer: the texts of a JSON array text, in order; the reading side of
// StringVectorSerializer, for lists that arrive in user-command payloads and from the desktop user
// interface.
//
// Comments are allowed. Elements that are not JSON texts are skipped without a report; a text that
// is not JSON, or whose value is not an array (null, the empty text and objects included), gives an
// empty list. Never throws for any input. The object keeps a copy of its text and reads it anew at
// every call; the static form is the same without an object.

#include <string>
#include <vector>

class StringVectorDeserializer {
 public:
  explicit StringVectorDeserializer(std::string json) : json_(std::move(json)) {}

  std::vector<std::string> getVector() const { return getVector(json_); }
  static std::vector<std::string> getVector(const std::string& json);

 private:
  std::string json_;
};
