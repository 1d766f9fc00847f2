#pragma once
// MessageParser: reads the content of one page message (a JSON text) and answers the questions the
// request checks and the command formatter ask of it: the destination folder lines, the engine file
// lines, the paths of a "filelist", or the whole parsed object.
//
// Guarantees:
// - Never throws for any content. Content that is not JSON leaves every answer empty (empty sets, a
//   null root) after one error line, "Cannot parse message content :**msg redacted**": the content
//   is the page's request and may hold passwords and tokens, so it is never logged.
// - isValid tells whether the content was read as a JSON object. A caller that checks the files or
//   folders of a request refuses an invalid one instead of taking its empty answers for "nothing to
//   check".
// - Line lists ("destination_dir", "files") are cut at every line feed: each piece before a line
//   feed counts, also an empty one; the rest after the last line feed counts only when it is not
//   empty. A carriage return is an ordinary character, so CR LF lines keep their CR. A member that is
//   not a string reads as no lines (with the JSON reader's warning, secrets masked).
// - Every answer is an ordered set: byte order, one copy of each text.
//
// Comments are allowed in the content and dropped (the root may be written again by its readers).
// An object is immutable after construction and may be read from several threads.

#include <memory>
#include <set>
#include <string>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "logging/Logger.h"

class MessageParser {
 public:
  using PathSet = std::set<std::string>;

  static constexpr const char* DESTINATION_DIR_KEY = "com.tessarin.interactivetransfer.engine.destination_dir";
  static constexpr const char* FILES_KEY = "com.tessarin.interactivetransfer.engine.files";
  static constexpr const char* FILE_LIST_KEY = "filelist";
  static constexpr const char* FOLDER_LIST_KEY = "folderlist";
  static constexpr const char* PATH_KEY = "path";

  explicit MessageParser(const std::string& content);
  virtual ~MessageParser() = default;

  // True when the content was read as a JSON object.
  bool isValid() const { return valid_; }

  // The lines of the engine property "destination_dir".
  PathSet getDestinationDir() const { return splitLines(DESTINATION_DIR_KEY); }
  // The lines of the engine property "files".
  PathSet getFiles() const { return splitLines(FILES_KEY); }
  // The non-empty string "path" members of the "filelist" array's entries; entries of any other
  // form add nothing, and a "filelist" that is missing or not an array gives none.
  PathSet getFileList() const { return getPathList(FILE_LIST_KEY); }
  // The same for the array member `key` (the folder dialog's answer has "folderlist").
  PathSet getPathList(const char* key) const;
  // A copy of the parsed content; null when it was not JSON.
  Json::Value getRoot() const { return root_; }

  // `text` cut into lines as above.
  static PathSet cutLines(const std::string& text);

 private:
  PathSet splitLines(const char* key) const;

  Json::Value root_;
  bool valid_ = false;
  std::shared_ptr<JsonValueHelper> values_;
  LoggerPtr log_;
};
