#pragma once
// The description of one REST call that a caller hands to the HTTP module, and the callback that
// receives an asynchronous call's result.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "http/RestCallType.h"

namespace rest {
class retry_policy;
}
class RestResponse;

struct RestRequest {
  // The full URL with its scheme.
  std::string url;
  // Only "head" (an object: "Authorization", "User-Agent", "Accept") and "body" are used.
  Json::Value json;
  // Names the call in log lines; changes nothing else.
  std::int32_t callType = DOWNLOAD_UPDATE_FILE;
  // Empty: the client's default policy. A policy object serves one call.
  std::shared_ptr<rest::retry_policy> retryPolicy;
  // Send the body gzip-compressed.
  bool compress = false;
  // Headers sent exactly as given, after the ones taken from "head" (a name set twice keeps the later
  // value). For callers that relay another component's request unchanged.
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body sent as these bytes in place of "body" (an empty text sends no body).
  std::optional<std::string> rawBody;
  // The longest response body the call accepts; a longer one fails the call (status -1, the text
  // "... response body longer than the limit of N bytes"), before it is read when the answer declares
  // its length. 0: no limit.
  std::uint64_t maxBodyBytes = 0;
  // When set, the body of an answer with a status from 200 to 299 is handed to this receiver piece by
  // piece as it is read (pieces of at most RestResponse::receiverPieceBytes, one buffer for the whole
  // body), never held whole: the result's body stays empty. A receiver that returns false, a body cut
  // short and one longer than maxBodyBytes end the call with status -1 and the failure's text. Such a
  // call makes one attempt whatever retryPolicy says, so no byte reaches the receiver twice.
  std::function<bool(const char* data, std::size_t size)> bodyReceiver;
};

// Receives the result of an asynchronous call; may be empty.
using RestCallback = std::function<void(std::shared_ptr<RestResponse>)>;
