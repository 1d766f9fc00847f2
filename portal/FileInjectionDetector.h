#pragma once
// FileInjectionDetector: checks that the files a page asks to upload, or asks metadata of, are files
// the user chose for that page in the desktop file dialog.
//
// A "File selection result" user command (payload "originator", the page's id, and "filelist", a JSON
// array text of the chosen paths) records the paths in the originator's entry of the ring
// (BaseInjectionDetector gives its rules); a "filelist" that is no array of texts records no paths,
// and a missing "originator" records them under the empty one. The page's "filesdeletedevent" takes
// paths out again. A detection never changes the ring: one selection covers any number of requests.
//
// Comparison is exact: a recorded "/data/a.txt" accepts neither "/Data/a.txt" nor "/data//a.txt".
// A path holding a NUL is never accepted, even when a selection held it: the system reads it only up
// to the NUL.
//
// A request's "files" text is checked as the transfer reads it: each of its lines, and each name the
// transfer takes from the same text (its copy of the properties writes every line break as the
// separator backslash, backslash, 'n', and its reader also ends a name at a backslash and 'n'), must
// be chosen. A text holding a NUL (the transfer would read its list only up to it), or naming a path
// longer than the transfer reads whole (kLongestTransferPath), is refused.
//
// Fails closed: a request whose content is not a JSON object, or whose
// "com.tessarin.interactivetransfer.engine.files" is missing, not a text or empty, is refused
// (InjectionCheck), never accepted as naming no files.
//
// Threads: handleMessage runs on the notifier's delivery thread, recordSelection on the user
// interface's thread, the detections and onFilesDeleted on the threads that handle page messages; the
// ring's lock makes them safe together.

#include <cstdint>
#include <string>

#include "portal/BaseInjectionDetector.h"

class FileInjectionDetector final : public BaseInjectionDetector {
 public:
  // A ring of `capacity` entries (the configured "file-injection-queue-size").
  explicit FileInjectionDetector(std::uint32_t capacity);
  ~FileInjectionDetector() override;

  // Subscribes to "File selection result".
  void start() override;
  // The paths that the originator's recorded selection does not hold.
  PathList findInjectedFiles(const std::string& originator, const PathSet& paths) override;
  // The same for the lines of the request's engine property "files", with the request's originator.
  InjectionCheck findInjectedEntries(const MessagingService::SessionMessage& request) override;
  // Records the selection of a "File selection result".
  void handleMessage(UserCommandMessage& message) override;

  // Erases the non-empty "path" members of a "filesdeletedevent" content's "filelist" from the
  // originator's entry; content that is no JSON object erases nothing.
  void onFilesDeleted(const std::string& content, const std::string& originator);
  // Records the paths in the originator's entry at once, on the calling thread: the checking adapter
  // does so with the file dialog's answer before the answer leaves for the page.
  void recordSelection(const std::string& originator, const PathList& paths);
};
