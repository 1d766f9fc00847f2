/*
 * Holds the text that exitCodeName gives for chosen codes, then sweeps 0 to kLastTransferExitCode
 * for codes without a text of their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/TransferExitCode.h"

namespace {

TEST(ExitCodeName, TableOfCodes) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "Success"},
      {1, ""},
      {2, "Connection timeout"},
      {3, ""},
      {9, ""},
      {10, "PARAMETER_ERROR"},
      {15, "Authentication error"},
      {17, "MISSING_FILE_ERROR or FILE_NOT_FOUND_ERROR"},
      {32, "TRANSFER_ERRORS_OCCURED"},
      {59, "TRANSFER_CANCELLED"},
      {61, "Failed to connect control channel"},
      {63, "Load balancer probe failed"},
      {65, "Pre transfer validation error"},
      {66, "Unknown exit code"},
      {-1, "Unknown exit code"},
      {-2147483647 - 1, "Unknown exit code"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.name), Plx::exitCodeName(c.code)) << c.code;
}

TEST(ExitCodeName, EveryCodeHasAStaticText) {
  // An empty text, as codes 1, 3 and 9 have, passes here; just null and the fallback text are
  // refused. Since the table expects the fallback for 66, both tests pass only while
  // kLastTransferExitCode is below 66.
  for (int code = 0; code <= Plx::kLastTransferExitCode; ++code) {
    EXPECT_NE(nullptr, Plx::exitCodeName(code));
    EXPECT_NE(std::string("Unknown exit code"), Plx::exitCodeName(code)) << code;
  }
}

}  // namespace
