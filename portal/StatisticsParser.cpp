/*
 * Converts the statistics of a transfer to JSON, in three steps that can also be used apart: parse
 * makes the object of record members, parseFiles the array of files, and toJsonText joins the two
 * and writes the text. Numeric codes for state and direction become names on the way, and other
 * numbers become decimal text.
 */
#include "portal/StatisticsParser.h"

#include <json/writer.h>

// The position in this list is the state number, IDLE being 0 and COMPLETED 12, so an entry must
// not be moved or left out.
StatisticsParser::StatisticsParser()
    : stateNames_{"IDLE",         "STARTED",       "CONNECTING", "CONNECTED",  "QUEUED",    "TRANSFERRING", "DISCONNECTING",
                  "DISCONNECTED", "FAILURE",       "CANCELLING", "FAILED",     "CANCELLED", "COMPLETED"} {}

std::string StatisticsParser::getStateName(std::int32_t state) const {
  // The cast turns a negative state into a large index, so one comparison covers both ends: -1
  // becomes 4294967295, fails the test and is returned as "-1".
  const auto index = static_cast<std::uint32_t>(state);
  return index < stateNames_.size() ? stateNames_[index] : std::to_string(state);
}

std::string StatisticsParser::protocolName(const std::string& transport) {
  if (transport == "UDP") return "cvwan";
  if (transport == "TCP") return "cvtcp";
  if (transport == "HTTP") return "http";
  return std::string();
}

std::string StatisticsParser::directionName(std::int32_t direction) { return direction == 1 ? "DOWNLOAD" : "UPLOAD"; }

std::shared_ptr<Json::Value> StatisticsParser::parse(const Plx::TransferStatistics& s) const {
  auto object = std::make_shared<Json::Value>(Json::objectValue);
  Json::Value& o = *object;
  // The order of these assignments does not show in the text, because JsonCpp keeps object members
  // sorted by name.
  o["transferId"] = s.transferId;
  o["direction"] = directionName(s.direction);
  o["status"] = getStateName(s.state);
  o["transferRate"] = std::to_string(s.avgTransferSpeed);
  o["protocol"] = protocolName(s.transport);
  o["server"] = s.targetAgent;
  o["restarts"] = std::to_string(s.currentRetry);
  o["filesToTransfer"] = std::to_string(s.filesToTransfer);
  o["filesTransferred"] = std::to_string(s.filesTransferred);
  o["filesSkipped"] = std::to_string(s.filesSkipped);
  o["fileInError"] = std::to_string(s.filesInError);
  o["totalBytesToTransfer"] = std::to_string(s.totalBytes);
  o["totalBytesTransferred"] = std::to_string(s.totalTransferredBytes);
  o["duration"] = std::to_string(s.totalTime);
  o["hostName"] = s.hostName;
  o["hostIP"] = s.hostAddress;
  o["version"] = s.version;
  o["exitCode"] = std::to_string(s.exitCode);
  return object;
}

Json::Value StatisticsParser::fileToJson(const Plx::FileResult& file) {
  Json::Value o(Json::objectValue);
  o["name"] = file.name;
  o["status"] = file.status;
  o["size"] = std::to_string(file.size);
  o["bytesTransferred"] = std::to_string(file.bytesTransferred);
  o["type"] = file.type;
  o["modifyTime"] = std::to_string(file.modifyTime);
  return o;
}

std::shared_ptr<Json::Value> StatisticsParser::parseFiles(const Plx::TransferStatistics& statistics) const {
  // The null pointer lets toJsonText tell a record without files from one with an array.
  if (statistics.files.empty()) return nullptr;
  auto files = std::make_shared<Json::Value>(Json::arrayValue);
  for (const auto& file : statistics.files) files->append(fileToJson(file));
  return files;
}

std::string StatisticsParser::toJsonText(const Plx::TransferStatistics& statistics) const {
  // parse and parseFiles are virtual, so a derived class that overrides them changes this text
  // too.
  Json::Value object = *parse(statistics);
  const std::shared_ptr<Json::Value> files = parseFiles(statistics);
  // A default Json::Value is null, so the member "files" is present even when there is nothing to
  // list.
  object["files"] = files ? *files : Json::Value();
  Json::StreamWriterBuilder builder;
  // An empty indentation makes JsonCpp write everything on one line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, object) + "\n";
}
