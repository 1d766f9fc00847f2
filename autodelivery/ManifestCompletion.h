#pragma once
// ManifestCompletion: what the watched-folder transfer handler reads out of a finished transfer's
// manifest text (the compact text of the manifest file as prepared, any text at all in the worst
// case) at the end of the transfer: the exclusion list of a download and the line that logs the
// transfer's outcome.
//
// - exclusionList: the manifest's "files" value, for the subscription's exclusion list. A text that
//   does not parse gives the warning "failed to parse exclusion list"; "files" missing, null or empty
//   (or a manifest that is no object) gives the debug line "no files to add to exclusion list". Both
//   give a null value.
// - logCompletionStatus: when the text parses and both "status" and "totalBytesTransferred" are
//   texts, the info line "Auto-Delivery Transfer completed with status: <status>, totalTransferredBytes:
//   <bytes> ID: <transfer id>"; otherwise the error line "Auto-Delivery Transfer completed with unknown
//   status. Unable to parse manifest data, ID: <transfer id>". The texts are shown escaped
//   (logger::escaped), so the line stays one line.
//
// - deliveredFiles: the "name" texts of the manifest's "files" entries whose "status" is "SUCCESS" or
//   "COMPLETED" (what reached the server), as a JSON array; an empty array for anything else.
//
// None throws, whatever the text; no state.

#include <string>

#include <json/value.h>

#include "logging/Logger.h"

namespace ManifestCompletion {

Json::Value exclusionList(const std::string& manifestText, const LoggerPtr& log);
void logCompletionStatus(const std::string& manifestText, const std::string& transferId, const LoggerPtr& log);
Json::Value deliveredFiles(const std::string& manifestText);

}  // namespace ManifestCompletion
