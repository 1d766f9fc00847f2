/*
 * Answers a page's request in a fixed chain: parse the text, pick out and check the endpoint,
 * extract from each listed file, send the metadata in one REST call and wrap the reply for the
 * page. getFilePaths and buildMetadata both read the list through fileList, so the two agree on
 * which files a request names. A step that fails throws, and processRequest turns the exception
 * into a "fail" answer.
 */
#include "portal/MetadataController.h"

#include <json/reader.h>

#include <stdexcept>

#include "portal/FileHeaderExtractor.h"
#include "portal/MediaInfoLibrary.h"
#include "portal/PLMetadataRestCall.h"
#include "portal/XMLExtractor.h"

using MessagingService::SessionMessage;

namespace {

const char* const kFileList = "filelist";
const char* const kPath = "path";
const char* const kData = "data";

// The "filelist" array, or null when there is none to read (missing, empty or not an array). Throws
// for an element that is not an object or whose "path" is not a string.
const Json::Value* fileList(const Json::Value& request) {
  // JsonCpp throws when an array or a text is looked up by member name, so the kind is tested
  // first; such a request counts as one without a list.
  if (!request.isObject()) return nullptr;
  const Json::Value& list = request[kFileList];
  if (!list.isArray() || list.empty()) return nullptr;
  for (const Json::Value& element : list) {
    if (!element.isObject()) throw std::runtime_error("a file list element is not an object");
    const Json::Value& path = element[kPath];
    if (!path.isNull() && !path.isString()) throw std::runtime_error("a file path is not a string");
  }
  // Points into the caller's value, which must outlive the use of the list.
  return &list;
}

}  // namespace

MetadataController::MetadataController() : MetadataController(MediaInfoLibrary::shared()) {}

MetadataController::MetadataController(std::shared_ptr<MediaInfoLibrary> library)
    : library_(std::move(library)), log_(logger::get_logger("MetadataController")) {}

// Defined here because the header only forward-declares the extractors, and unique_ptr needs the
// complete types to destroy them.
MetadataController::~MetadataController() = default;

Json::Value MetadataController::parseContent(const std::string& content) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  bool parsed = false;
  // Some bad content, such as nesting beyond the reader's depth limit, makes JsonCpp throw instead
  // of returning false; both ways end in the one runtime_error below.
  try {
    parsed = reader->parse(content.data(), content.data() + content.size(), &value, &errors);
  } catch (const Json::Exception& e) {
    errors = e.what();
  }
  if (!parsed) throw std::runtime_error("the request content is not JSON: " + errors);
  return value;
}

std::set<std::string> MetadataController::getFilePaths(const SessionMessage& request) {
  std::set<std::string> paths;
  const Json::Value json = parseContent(request.content);
  const Json::Value* list = fileList(json);
  if (list == nullptr) return paths;
  for (const Json::Value& element : *list) paths.insert(element[kPath].asString());
  return paths;
}

Json::Value MetadataController::makeEndpointInfo(const Json::Value& request) {
  Json::Value info(Json::objectValue);
  for (const char* name : {"portalurl", "endpoint", "token"}) info[name] = request.isObject() ? request[name] : Json::Value();
  PLMetadataRestCall::checkEndpoint(info);
  return info;
}

SessionMessage MetadataController::processRequest(const SessionMessage& request) {
  // Declared outside the try so that the catch can still pass on the portal's body when a step
  // after the send throws.
  std::shared_ptr<RestResponse> response;
  try {
    const Json::Value json = parseContent(request.content);
    // Before any file is read: the page does not choose where the bytes go.
    const Json::Value endpoint = makeEndpointInfo(json);
    const Json::Value metadata = buildMetadata(json);
    response = PLMetadataRestCall().send(metadata, endpoint);
    const int status = response->getStatusCode();
    if (status == 200) return formatter_.createFileMetadataResponse(request, "success", "", response->getBody());
    return formatter_.createFileMetadataResponse(
        request, "fail", "Rest call failed with status code: " + std::to_string(status), response->getBody());
  } catch (const std::exception& e) {
    log_->error("file metadata request failed: ", e.what());
    return formatter_.createFileMetadataResponse(request, "fail", e.what(), response ? response->getBody() : "");
  }
}

Json::Value MetadataController::buildMetadata(const Json::Value& request) {
  Json::Value result(Json::objectValue);
  if (request.isObject() && request["attributes"].isObject()) {
    const Json::Value& attributes = request["attributes"];
    for (const std::string& name : attributes.getMemberNames()) result[name] = attributes[name];
  }
  const Json::Value* list = fileList(request);
  if (list == nullptr) throw std::runtime_error("missing file list");
  Json::Value files(Json::arrayValue);
  for (const Json::Value& element : *list) files.append(processFileEntry(element));
  // Set after the attributes, so an attribute that is itself named "files" is replaced by the
  // extracted list.
  result["files"] = files;
  return result;
}

Json::Value MetadataController::processFileEntry(const Json::Value& element) {
  Json::Value out = element;
  // The local path stays out of what is sent. extractValue below therefore gets the untouched
  // element, which still has it.
  out.removeMember(kPath);
  if (element.isMember(kData)) {
    const std::string value = extractValue(element);
    out[kData] = element[kData];
    out[kData]["value"] = value;
  }
  return out;
}

std::string MetadataController::extractValue(const Json::Value& element) {
  if (!element.isMember(kData)) return {};
  const Json::Value& data = element[kData];
  // Also refuses "data": null, since isMember counts a null member. The throw comes before
  // processFileEntry writes "value", which needs an object.
  if (!data.isObject()) throw std::runtime_error("\"data\" is not an object");
  const std::string type = data["type"].asString();
  if (type == "RAW") return extractHeader(element);
  if (type == "XML") return extractXml(element);
  // A missing or unknown type, "raw" in lower case included, gives an empty value and no error.
  return {};
}

std::string MetadataController::extractHeader(const Json::Value& element) {
  const Json::Value& data = element[kData];
  // A missing length or offset reads as 0; a negative number or a text makes JsonCpp throw, which
  // fails the whole request.
  const std::uint64_t length = data["length"].asUInt64();
  const std::uint64_t offset = data["offset"].asUInt64();
  return headerExtractor().extract(element[kPath].asString(), length, offset);
}

std::string MetadataController::extractXml(const Json::Value& element) {
  return xmlExtractor().extract(element[kPath].asString());
}

// If the construction throws, call_once leaves the flag unset and the next call tries again.
FileHeaderExtractor& MetadataController::headerExtractor() {
  std::call_once(headerOnce_, [this] { headerExtractor_ = std::make_unique<FileHeaderExtractor>(); });
  return *headerExtractor_;
}

XMLExtractor& MetadataController::xmlExtractor() {
  std::call_once(xmlOnce_, [this] { xmlExtractor_ = std::make_unique<XMLExtractor>(library_); });
  return *xmlExtractor_;
}
