#pragma once
// XMLExtractor: the media report of a file (the media library's XML output) as Base64 text, for the
// file metadata that the web page asks of files on the user's disk.
//
// extract(path): a handle of its own per call; options "Info_Version" "0.7.70.0" and "Output" "XML";
// opens the path (UTF-8 converted to wide text), takes the report, turns every carriage return and line
// feed into a blank, and answers the Base64 text of the report in UTF-8. Without the library the report
// is "Unable to load MediaInfo.dll" (the load is tried again at the next call). Empty text for an empty
// report; an exception is logged as "exception while extracting xml: " + its text and gives the result
// so far. The handle is always deleted.
//
// Keeps no state between calls; one object serves any number of threads at once.
#include <memory>
#include <string>

#include "logging/Logger.h"

class MediaInfoLibrary;

class XMLExtractor {
 public:
  static constexpr const char* kUnavailable = "Unable to load MediaInfo.dll";

  explicit XMLExtractor(std::shared_ptr<MediaInfoLibrary> library);
  virtual ~XMLExtractor() = default;
  XMLExtractor(const XMLExtractor&) = delete;
  XMLExtractor& operator=(const XMLExtractor&) = delete;

  virtual std::string extract(const std::string& path);

 private:
  std::shared_ptr<MediaInfoLibrary> library_;
  LoggerPtr log_;
};
