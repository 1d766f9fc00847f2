#pragma once
// ManifestRestCall: posts one browser-transfer manifest to the endpoint written inside it
// ("manifestEndpoint"), authorised by the manifest's own bearer token. The manifest queue is its user.
//
// Request: POST to the endpoint unchanged, gzip-compressed, call type TRANSFER_MANIFEST, with the
// header "Authorization: Bearer " + token (an empty token gives "Bearer " alone) and as body the whole
// manifest as read, extra members unchanged, "manifestToken" set to the token.
//
// The token: the manifest file holds it sealed (DataProtection). It is opened only into the request
// built here; it never goes back into the manifest object, a file or a log line (the trace line of
// the request shows "******" for both places). A value that does not open is taken as the token itself,
// so manifests written before the token was sealed are still sent.
//
// Only an https endpoint receives the token and the file list: any other endpoint (http included, or
// no URL at all) is refused without a request, with an error line, and answered with status 0 and
// the reason as body. Status 0 is not "no reply" (-1): the caller deletes the manifest rather than
// keeping it for a resend that could never succeed.
//
// Every HTTP outcome comes back in the returned status (-1 when no reply arrived); nothing throws for
// it. The HTTP client module is looked up in the ServiceContainer at each send (std::out_of_range when
// it is missing). One object serves one thread at a time; it holds no lock.
#include <memory>
#include <string>

#include <json/value.h>

#include "http/RestRequest.h"
#include "http/RestResponse.h"
#include "logging/Logger.h"

class ManifestObject;

class ManifestRestCall {
 public:
  // The status of a refused endpoint.
  static constexpr std::int32_t kRefusedStatus = 0;

  ManifestRestCall();
  virtual ~ManifestRestCall() = default;

  std::shared_ptr<RestResponse> send(const std::shared_ptr<ManifestObject>& manifest);
  RestRequest makeRequest(const std::shared_ptr<ManifestObject>& manifest);
  // {"head": {"Authorization": ...}, "body": the manifest with the clear token}.
  Json::Value makeBody(const std::shared_ptr<ManifestObject>& manifest);

  // "https://" (any case) followed by at least one character.
  static bool isHttpsEndpoint(const std::string& url);
  // The token a manifest's "manifestToken" value stands for: what it unseals to, else the value itself.
  static std::string clearToken(const std::string& stored);

 private:
  LoggerPtr log_;
};
