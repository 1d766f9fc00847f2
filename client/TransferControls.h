#pragma once
// TransferControls: the client-side controls of one transfer request, read from the request text (the
// whole "create_transfer" payload as received, a JSON text) at construction:
//   "controls"          "compare" asks for a per-transfer exclusion list (watched-folder downloads);
//                       any other text, or none, reads no list;
//   "manifest"          with "compare": the path of that list, a file holding one JSON array of
//                       {"name", "type", "size", "status", "modifyTime"} objects (sizes and times as
//                       unsigned decimal numbers or texts; other members ignored);
//   "progressThrottle"  the progress period in seconds, read as text, as a signed decimal integer
//                       kept in 16 bits; 3 when it cannot be read.
//
// The list file is read when the entries are first asked for (getExclusionEntries), and then only once:
// the controls of an upload, and the progress throttle that the event publisher reads, never read it.
// It is read only when it is a regular file of at most kExclusionListLimit bytes (FileReader): a path
// that names a device, a FIFO or a larger file gives no entry and one error line ("Cannot read file:
// <path>, <why>"), so a request cannot make the client read without end.
//
// Nothing throws out of the constructor: an empty text is traced, a text that is not a JSON object is
// "Could not parse transfer controls." (error), a member of the wrong kind is "Error parsing transfer
// control: <what>" (error), an unreadable throttle "Error parsing transfer stats throttle: <what>"
// (debug, with the runtime's "invalid stoi argument" / "stoi argument out of range"). A list file that
// is missing gives no entry (FileReader's debug line): the subscription's first download. A list that
// is there but cannot be used is never taken for an empty one (that would deliver again every file it
// names): one that cannot be read (not a regular file, too large), that is not a JSON array (or null;
// an empty file included), or that holds an element that cannot be read ("Error parsing the exclusion
// list: <what>", with "invalid stoull argument" / "stoull argument out of range" for a bad number)
// makes getExclusionEntries throw std::runtime_error "the exclusion list <path> cannot be used
// (<why>): the download is not started, ...", after an error line of the same text; the download is
// then not made. The file is logged by its path and length only, never by its content, so a request
// cannot copy a readable file into the log. A later element of the same name replaces an earlier one.

// A short-lived value used by one thread at a time; the entries themselves are shared, read-only.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "sdk/FileManifestEntry.h"

namespace client {

using ExclusionEntries = std::map<std::string, std::shared_ptr<Plx::FileManifestEntry>>;

class TransferControls {
 public:
  static constexpr uint16_t kDefaultProgressThrottle = 3;
  // The largest exclusion list file read: some 50,000 entries.
  static constexpr std::size_t kExclusionListLimit = std::size_t(8) << 20;

  explicit TransferControls(const std::string& requestText);
  virtual ~TransferControls() = default;

  bool isCompare() const { return controls_ == "compare"; }
  std::string getControls() const { return controls_; }
  std::string getManifest() const { return manifest_; }
  // A copy of the map (the entries are shared); the list file is read at the first call (and again
  // at each call after one that threw).
  ExclusionEntries getExclusionEntries();
  uint16_t getProgressThrottle() const { return progressThrottle_; }

  // The list file's text when it holds a JSON array (or null); the empty text when there is no file;
  // throws (refuseList) for a file that cannot be read or holds something else.
  virtual std::string readExclusionList(const std::string& path);
  // Adds the entries of the list file at `path`; throws as readExclusionList, and for a broken element.
  virtual void parseExclusionList(const std::string& path);
  // One entry of an element; throws for a member of the wrong kind or a bad number.
  std::shared_ptr<Plx::FileManifestEntry> makeEntry(const Json::Value& element);

 private:
  void read(const std::string& requestText);
  [[noreturn]] void refuseList(const std::string& path, const std::string& why);

  std::string controls_;
  std::string manifest_;
  bool listRead_ = false;
  ExclusionEntries exclusionEntries_;
  uint16_t progressThrottle_ = kDefaultProgressThrottle;
  LoggerPtr log_;
};

}  // namespace client
