#pragma once
// The REST calls of the HTTP module as the other modules see them (found in the ServiceContainer as
// IHttpClientAdapter). Every call gives a RestResponse, never an empty reference, and never throws for
// a failed call: status -1 and the failure text as body stand for it.

#include <memory>

#include "http/RestRequest.h"
#include "http/RestResponse.h"

class IHttpClientAdapter {
 public:
  virtual ~IHttpClientAdapter() = default;

  // A GET sent by a worker thread; the callback receives the final attempt's result there, or at once
  // on this thread when the call fails before it is handed over.
  virtual void getAsync(const RestRequest& info, RestCallback callback) = 0;
  // GET without body, on this thread, every attempt included.
  virtual std::shared_ptr<RestResponse> get(const RestRequest& info) = 0;
  // POST with the body of info.
  virtual std::shared_ptr<RestResponse> post(const RestRequest& info) = 0;
  virtual void postAsync(const RestRequest& info, RestCallback callback) = 0;
  virtual std::shared_ptr<RestResponse> put(const RestRequest& info) = 0;
  // DELETE without body.
  virtual std::shared_ptr<RestResponse> del(const RestRequest& info) = 0;
  // True once the module's stop has begun: from then on a call is refused, and one still sending is
  // cut off; either answers status -1, the normal end of a call at shutdown rather than a fault.
  virtual bool isStopping() const { return false; }
};
