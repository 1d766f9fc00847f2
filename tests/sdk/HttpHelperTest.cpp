/*
 * Checks how request and response headers are stored and looked up, and what makeRequest hands to
 * the virtual get. A recording subclass stands in for the network, so the last test can inspect
 * the request built from a URL string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/CppHttpHelper.h"
#include "sdk/HttpHelper.h"
#include "sdk/Url.h"

namespace {

// Records what reaches get and post.
class RecordingHelper : public Plx::HttpHelper {
 public:
  Plx::HttpResponse get(const Plx::HttpRequest& request) override {
    requests.push_back(request);
    Plx::HttpResponse response;
    response.status = 200;
    return response;
  }
  Plx::HttpResponse post(const Plx::HttpRequest& request) override { return get(request); }
  std::vector<Plx::HttpRequest> requests;
};

TEST(HttpRequest, HeaderNamesAreLowerCasedValuesKeptAndReplaced) {
  Plx::HttpRequest request;
  request.setHeader("User-Agent", "Transfer X");
  request.setHeader("Content-Type", "Application/JSON");
  // This name lower-cases to the key already stored, so it replaces "Transfer X" and two headers
  // remain, not three.
  request.setHeader("user-agent", "Second");
  ASSERT_EQ(2u, request.headers.size());
  EXPECT_EQ("Second", request.headers.at("user-agent"));
  EXPECT_EQ("Application/JSON", request.headers.at("content-type"));
  EXPECT_EQ("content-type", request.headers.begin()->first);  // ascending byte order
}

TEST(HttpResponse, ParsedHeadersAndLookups) {
  Plx::HttpResponse response;
  response.parseHeaders("Content-Type", "Application/JSON");
  response.parseHeaders("X-Twice", "first");
  response.parseHeaders("x-twice", "Second");
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"content-type", "Application/JSON"}, {"x-twice", "Second"}, {"Content-Type", ""},
               {"missing", ""}};
  // Names are lower-cased when stored but not when looked up, so "Content-Type" finds nothing and
  // gives the same empty string as a missing header.
  for (const auto& c : cases) EXPECT_EQ(c.value, response.getHeader(c.name)) << c.name;
  EXPECT_EQ(0, Plx::HttpResponse().status);
}

TEST(HttpHelper, MakeRequestParsesTheUrlAndSendsAPlainGet) {
  RecordingHelper helper;
  helper.proxyUrl = "http://proxy.test:3128";
  EXPECT_EQ(200, helper.makeRequest("https://api.test:8443/a?b=1").status);
  ASSERT_EQ(1u, helper.requests.size());
  const Plx::HttpRequest& sent = helper.requests[0];
  EXPECT_EQ("api.test", sent.url.host);
  EXPECT_EQ(8443, sent.url.port);
  EXPECT_EQ("/a?b=1", sent.url.path);
  // Although proxyUrl is set on the helper, makeRequest does not copy it into the request.
  EXPECT_TRUE(sent.proxy.text.empty());
  EXPECT_TRUE(sent.headers.empty());
  EXPECT_TRUE(sent.body.empty());
  // The URL is parsed before get is called, so a malformed one throws and the recorded count stays
  // at 1.
  EXPECT_THROW(helper.makeRequest("not a url"), Plx::MalformedUrlException);
  EXPECT_EQ(1u, helper.requests.size());
}

}  // namespace
