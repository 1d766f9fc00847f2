#pragma once
// PathWhitelistConfig: the download-folder whitelist, the folders into which the web page may download
// without asking the user (chosen in the desktop folder dialog or accepted when asked), kept across
// restarts in "DownloadFolderWhitelist.json" in the application folder. The user's Downloads folder is
// not kept here: the folder detector adds it to what it tests against.
//
// The file: one JSON object (comments allowed when read); its member "folder-whitelist" is an array of
// texts, the folders in resolved form ('/' separators, no "." or ".." elements), newest first. Other
// members are not read, and are kept when the file is rewritten after a successful load, but for those
// whose names the writer would change (not valid UTF-8, or holding a NUL byte). The file is written
// styled (members on lines of their own, three-blank indent, a line break at the end) and
// replaced atomically: a reader, or the next start after a crash, sees the old or the new list, never
// a part of one.
//
// Rules:
// - Only single-line absolute folders are taken (isFolderAcceptable): when a file is loaded, every
//   other entry is dropped with an error line and gone from the file after the rewrite that follows
//   the load; addPath refuses them with the same line and leaves list and file alone. Entries that
//   are no texts are dropped with the JSON reader's warning.
// - addPath puts a new folder first; a folder already listed (exact byte comparison) keeps its place.
//   After an addition that leaves more than 100 entries the last one is dropped (one, whatever the
//   excess: a hand-written file may hold more, all of which are loaded).
// - The file is rewritten after every successful load and every addition, also when nothing changed.
//   A failed write is an error line; the list in memory stays in use and the next addition writes
//   again. A missing file is written first by the first addition; an unreadable, empty or unparsable
//   one (also one whose top-level value is not an object) leaves the list empty and is replaced, from
//   the list, by the first addition.
//
// Not thread-safe: its one user, the folder detector, calls it under a lock of its own.

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/FilePath.h"
#include "common/FilePathOperations.h"
#include "config/JsonValueHelper.h"
#include "logging/Logger.h"

class PathWhitelistConfig {
 public:
  static constexpr const char* WHITELIST_KEY = "folder-whitelist";
  static constexpr std::size_t MAX_ENTRIES = 100;

  explicit PathWhitelistConfig(fileops::FilePath file);
  virtual ~PathWhitelistConfig() = default;

  // Reads, parses and applies the file; on any failure the list stays empty and the file unchanged.
  void load();
  // A copy of the list, newest first.
  virtual std::vector<std::string> getPaths() const;
  // Adds `folder` (in resolved form) and stores the file; false, with an error line and nothing
  // changed, for a folder that isFolderAcceptable refuses. True also when the store failed.
  bool addPath(const std::string& folder);
  // Writes the file from the root; false (with an error line) when it could not be written.
  virtual bool store();
  virtual bool exists() const;
  // The whole file; empty when it cannot be read.
  virtual std::string readFile();
  // Parses `text` into the root; false when it is no JSON object (or null).
  bool parse(const std::string& text);
  // Takes the acceptable entries of the root into the list and stores the file.
  void applyConfig();

  // True for a non-empty absolute path of one line (no line feed, no carriage return) that the file
  // can hold unchanged (valid UTF-8): the only folders that the whitelist holds or compares.
  static bool isFolderAcceptable(const std::string& folder);

 private:
  void setListInRoot();
  // Removes the members whose names the styled writer would change (a NUL byte cuts a name, so that
  // "folder-whitelist\0x" would be written as a second "folder-whitelist"), with a warning each.
  void dropUnwritableMembers();
  void logRefused(const std::string& folder) const;

  std::vector<std::string> paths_;
  Json::Value root_;
  LoggerPtr log_;
  fileops::FilePath file_;
  JsonValueHelper values_;
  FilePathOperations pathOperations_;
};
