#pragma once
// ManifestObject: one transfer manifest file, a JSON object bound to its path. The transfer client
// writes a finished transfer's manifest (StatisticsParser); the event handlers of portal transfers
// add the keys that route it ("transferId", "destinationFolder", "manifestEndpoint",
// "manifestToken") and write it back, and the manifest queue reloads it to post it to its endpoint.
// Watched-folder delivery takes the exclusion list of a download from its "files". Keys it does not name pass
// through unchanged.
//
// Guarantees:
// - read is true only when the file's text is not empty and parses (comments allowed) as a JSON
//   object, which then becomes the document. A text that is not a JSON object is logged by its path
//   and length, never by its text (a manifest holds the endpoint's token); the document stays as it
//   was. A missing file is reported by the file reader at debug.
// - Reading never throws. A key of the wrong kind reads as empty text. Reading a key (getString,
//   isCompleted, isValid) that the document lacks adds it with a null value, a null document becoming
//   an object on the way, so a manifest that was read and tested carries those keys when it is written.
// - write replaces the file as a whole (a reader sees the old or the new file, never a part) with
//   the compact text of the document (keys sorted, no blanks, a line feed at the end). A manifest that
//   was neither read successfully nor given a key by a setter is not written, so a file that could not
//   be read is never replaced. A failure is logged ("Cannot write to file: " + path and the reason)
//   and returned.
// - A setter on a null document makes it an object with that one key.
//
// Held through shared ownership; readFile is the seam through which the file's text is read.
// No lock: the handler or the queue that holds it uses it from one thread at a time.

#include <string>

#include <json/value.h>

#include "common/FilePath.h"
#include "logging/Logger.h"

class ManifestObject {
 public:
  static constexpr const char* STATUS_KEY = "status";
  static constexpr const char* TRANSFER_ID_KEY = "transferId";
  static constexpr const char* DESTINATION_FOLDER_KEY = "destinationFolder";
  static constexpr const char* MANIFEST_ENDPOINT_KEY = "manifestEndpoint";
  static constexpr const char* MANIFEST_TOKEN_KEY = "manifestToken";

  explicit ManifestObject(fileops::FilePath path);
  virtual ~ManifestObject() = default;

  bool read();
  bool write() const;

  // "status" is the text "COMPLETED" (the name of state 12).
  virtual bool isCompleted();
  // The document's compact text with a line feed at the end ("null" and a line feed when null).
  virtual std::string toString() const;
  // "manifestEndpoint" is a non-empty text.
  virtual bool isValid();
  // The whole file as text; empty when it is missing or empty (the reader logs a missing file).
  virtual std::string readFile(const fileops::FilePath& path) const;

  void setTransferId(const std::string& id) { set(TRANSFER_ID_KEY, id); }
  void setDestinationFolder(const std::string& folder) { set(DESTINATION_FOLDER_KEY, folder); }
  void setManifestEndpoint(const std::string& endpoint) { set(MANIFEST_ENDPOINT_KEY, endpoint); }
  void setManifestToken(const std::string& token) { set(MANIFEST_TOKEN_KEY, token); }

  const fileops::FilePath& getPath() const { return path_; }
  // The key's value when it is a text, else empty text.
  std::string getString(const std::string& key);
  std::string getManifestEndpoint() { return getString(MANIFEST_ENDPOINT_KEY); }
  std::string getManifestToken() { return getString(MANIFEST_TOKEN_KEY); }
  // A copy of the document (null before a successful read or a setter).
  Json::Value getDocument() const { return document_; }

 private:
  void set(const char* key, const std::string& value);

  fileops::FilePath path_;
  Json::Value document_;
  // A read succeeded or a setter gave the document a key: only then may write replace the file.
  bool filled_ = false;
  LoggerPtr log_;
};
