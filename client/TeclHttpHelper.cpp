/*
 * Carries the SDK's web calls over the client's HTTP module by translating in both directions. get
 * and post differ only in the adapter method they call: both build the call with restCallOf and
 * hand the result to responseOf. There a result becomes either a response or an exception.
 */
#include "client/TeclHttpHelper.h"

#include <json/reader.h>

#include <cctype>
#include <memory>

#include "config/JsonValueHelper.h"
#include "http/IHttpClientAdapter.h"
#include "http/NoRetryPolicy.h"
#include "http/RestResponse.h"
#include "modules/base/ServiceContainer.h"

namespace client {

namespace {

std::string lowerCase(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An empty body skips the parser and becomes an empty JSON string. The value fills only the call's
// "body" member; rawBody keeps the original bytes.
Json::Value bodyValue(const std::string& body) {
  Json::Value parsed;
  if (!body.empty() && JsonValueHelper::parseText(body, parsed, true)) return parsed;
  return Json::Value(body);
}

}  // namespace

RestRequest TeclHttpHelper::restCallOf(const Plx::HttpRequest& request) {
  RestRequest call;
  call.url = request.url.text;
  Json::Value head(Json::objectValue);
  for (const auto& header : request.headers) {
    head[header.first] = header.second;
    call.headers.emplace_back(header.first, header.second);
  }
  call.json["head"] = head;
  call.json["body"] = bodyValue(request.body);
  call.rawBody = request.body;
  call.callType = TECL;
  call.retryPolicy = std::make_shared<rest::no_retry_policy>();
  return call;
}

Plx::HttpResponse TeclHttpHelper::responseOf(const RestResponse& result) {
  const std::int32_t status = result.getStatusCode();
  // Must come before the narrowing cast: -1 would otherwise turn into status 65535, and 65536 into
  // 0.
  if (status < 0 || status > 0xFFFF) throw Plx::HttpException(result.getBody());
  Plx::HttpResponse response;
  response.status = static_cast<uint16_t>(status);
  response.body = result.getBody();
  if (status < 200 || status > 299) response.message = response.body;
  for (const auto& header : result.getHeaders()) response.headers[lowerCase(header.first)] = header.second;
  return response;
}

Plx::HttpResponse TeclHttpHelper::get(const Plx::HttpRequest& request) {
  return responseOf(*ServiceContainer::resolve<IHttpClientAdapter>()->get(restCallOf(request)));
}

Plx::HttpResponse TeclHttpHelper::post(const Plx::HttpRequest& request) {
  return responseOf(*ServiceContainer::resolve<IHttpClientAdapter>()->post(restCallOf(request)));
}

}  // namespace client
