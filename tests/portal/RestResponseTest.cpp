/*
 * Checks what RestResponse takes over from an http_response: status -1 when no answer came, the
 * error text as the body after a failed attempt, and otherwise the status, body and headers parsed
 * from the wire text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "http/HttpResponse.h"
#include "http/RestResponse.h"

namespace {

std::shared_ptr<rest::http_response> responseOf(const std::string& wire) {
  return std::make_shared<rest::http_response>(std::make_shared<std::stringstream>(wire));
}

TEST(RestResponse, EmptyAndFromNoResponse) {
  for (const RestResponse& result : {RestResponse(), RestResponse(std::shared_ptr<rest::http_response>())}) {
    EXPECT_EQ(result.getStatusCode(), -1);
    EXPECT_EQ(result.getBody(), "");
    EXPECT_TRUE(result.getHeaders().empty());
  }
}

TEST(RestResponse, FailedAttemptGivesItsErrorText) {
  RestResponse result(std::make_shared<rest::http_response>(nullptr, "Connection refused"));
  EXPECT_EQ(result.getStatusCode(), -1);
  EXPECT_EQ(result.getBody(), "Connection refused");
  EXPECT_TRUE(result.getHeaders().empty());
}

TEST(RestResponse, AnswerGivesStatusBodyAndLastValueOfRepeatedHeaders) {
  // Content-Length is 7, the length of "missing", so the body takes in the whole rest of the text.
  RestResponse result(responseOf(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nX-Id: 1\r\nX-Id: 2\r\n\r\nmissing"));
  EXPECT_EQ(result.getStatusCode(), 404);
  EXPECT_EQ(result.getBody(), "missing");
  auto headers = result.getHeaders();
  // Names are looked up in lower case though the wire has X-Id, and of its values 1 and 2 the
  // later one stays.
  EXPECT_EQ(headers.at("x-id"), "2");
  EXPECT_EQ(headers.at("content-length"), "7");

  result.setStatusCode(200);
  result.setBody("other");
  result.setHeaders({});
  EXPECT_EQ(result.getStatusCode(), 200);
  EXPECT_EQ(result.getBody(), "other");
  EXPECT_TRUE(result.getHeaders().empty());
}

}  // namespace
