#pragma once
// The fixture of the tests linked with the library's frame: the recording callbacks registered
// through the linked registration functions, the recorder empty before each test.

#include <gtest/gtest.h>

#include "tests/userlib/support/UiRecorder.h"

namespace userlib_test {

class RecordingFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RecordingCallbacks& c = recordingCallbacks();
    const auto* e = c.exceptions;
    SWIGRegisterExceptionCallbacks_TessarinUserLib(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10]);
    const auto* a = c.argumentExceptions;
    SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib(a[0], a[1], a[2]);
    SWIGRegisterStringCallback_TessarinUserLib(c.string);
    SWIGRegisterWStringCallback_TessarinUserLib(c.wideString);
    recorder().clear();
  }

  static const std::vector<Report>& reports() { return recorder().reports; }
};

}  // namespace userlib_test
