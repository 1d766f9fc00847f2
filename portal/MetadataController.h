#pragma once
// MetadataController: the page's "filemetadata" requests. A request names files of the user's disk and
// what to extract of each ("RAW" bytes or an "XML" media report), plus the portal label, endpoint and
// token; the controller extracts, PUTs the result to the portal (PLMetadataRestCall) and answers the
// page with MessageFormatter::createFileMetadataResponse: "success" for a 200 reply, else "fail" with
// "Rest call failed with status code: <status>" (-1 when no reply came), or "fail" with the text of
// the exception that stopped the request (for instance "missing file list").
//
// The content is read one way for both operations: strict JSON (comments allowed, nothing after the
// value), "filelist" elements objects whose "path" is a string or missing. A content that does not
// read so is an error of getFilePaths (std::runtime_error) and of processRequest alike, so the paths
// that a caller checks are exactly the paths that are read. The endpoint is checked before any file
// is read (PLMetadataRestCall::checkEndpoint).
//
// Result: every member of "attributes", then "files": per element, in order, the element without its
// "path"; an element with "data" gets "data"."value" (the Base64 text, or empty).
//
// Shared by the request threads: the extractors are made once on first use (std::call_once) and keep
// no state; nothing else changes after construction.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "portal/MessageFormatter.h"

class FileHeaderExtractor;
class XMLExtractor;
class MediaInfoLibrary;

class MetadataController {
 public:
  // The XML extractor uses MediaInfoLibrary::shared().
  MetadataController();
  // The XML extractor uses `library` (tests point it at a missing library).
  explicit MetadataController(std::shared_ptr<MediaInfoLibrary> library);
  virtual ~MetadataController();
  MetadataController(const MetadataController&) = delete;
  MetadataController& operator=(const MetadataController&) = delete;

  // Never throws.
  virtual MessagingService::SessionMessage processRequest(const MessagingService::SessionMessage& request);
  // The sorted, distinct "path" texts of "filelist" ("" for an element without one); empty when
  // "filelist" is missing, empty or not an array. Throws std::runtime_error for content that does not
  // read (see above).
  virtual std::set<std::string> getFilePaths(const MessagingService::SessionMessage& request);

  // Throws std::runtime_error "missing file list" when "filelist" is not an array with an element.
  virtual Json::Value buildMetadata(const Json::Value& request);

 protected:
  virtual std::string extractValue(const Json::Value& element);
  virtual std::string extractHeader(const Json::Value& element);
  virtual std::string extractXml(const Json::Value& element);

 private:
  static Json::Value parseContent(const std::string& content);
  static Json::Value makeEndpointInfo(const Json::Value& request);
  Json::Value processFileEntry(const Json::Value& element);
  FileHeaderExtractor& headerExtractor();
  XMLExtractor& xmlExtractor();

  std::shared_ptr<MediaInfoLibrary> library_;
  std::once_flag headerOnce_;
  std::unique_ptr<FileHeaderExtractor> headerExtractor_;
  std::once_flag xmlOnce_;
  std::unique_ptr<XMLExtractor> xmlExtractor_;
  MessageFormatter formatter_;
  LoggerPtr log_;
};
