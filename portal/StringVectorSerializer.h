#pragma once
// StringVectorSerializer: a list of texts as the text of a JSON array, the form in which lists of
// paths travel inside user-command payloads ("filelist") and to the desktop user interface.
//
// The text is compact (no blanks, one line feed at the end) and keeps the list's order; an empty list
// gives the empty text, not "[]" (StringVectorDeserializer reads both as an empty list). The object
// writes its text once, at construction; the static form is the same without an object.

#include <string>
#include <vector>

class StringVectorSerializer {
 public:
  explicit StringVectorSerializer(const std::vector<std::string>& texts);

  const std::string& getJsonString() const { return json_; }
  static std::string getJsonString(const std::vector<std::string>& texts);

 private:
  std::string json_;
};
