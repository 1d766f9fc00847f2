#pragma once
// The set-up engine session tests share: the one-time start of the engine's threads, sockets and
// message catalog for a suite; the message system that reports a session's codes to a test's recorder;
// the callback that records each code it passes on and the look-ups for a recorded code; and setting
// an engine property by its short name.
//
// record_code, has_code and code_arrives work with any recorder that has a `mutex` and a `codes`
// vector: each takes the mutex, so a test may look while the session runs. The message
// system made here belongs to the caller, who frees it with msg_system_free after the session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/tecl_session_internal.h"

namespace engine_test {

// The prefix every engine property name carries.
inline const std::string kPropertyPrefix = "com.tessarin.interactivetransfer.engine.";

// For SetUpTestSuite: registers the calling thread and starts sockets and the message catalog.
inline void set_up_session_suite() {
  sys_thread_register();
  ASSERT_EQ(sock_service_init(), 1);
  ASSERT_EQ(msg_catalog_init(), 1);
}

// A message system callback that appends each code to the recorder given as its user data.
template <class Recorder>
void record_code(void* user, int32_t code, int32_t, const char*, int32_t) {
  auto* recorder = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->codes.push_back(code);
}

// Whether the recorder holds code now.
template <class Recorder>
bool has_code(Recorder& recorder, int32_t code) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (int32_t c : recorder.codes)
    if (c == code) return true;
  return false;
}

// Whether the recorder holds code within 2 s, looking every 10 ms (the message system passes codes
// on from threads of its own).
template <class Recorder>
bool code_arrives(Recorder& recorder, int32_t code) {
  for (int i = 0; i < 200; ++i) {
    if (has_code(recorder, code)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Makes a message system that hands each code to on_message with user, and makes it the callbacks'
// event reporter. Null when it cannot be made (the reporter then has no system to post to).
inline msg_system* report_through_message_system(tecl_callbacks& callbacks, void* user, msg_callback on_message) {
  msg_system* system = msg_system_create(3, user, on_message, nullptr);
  callbacks.event_reporter = {msg_post_callback, system};
  return system;
}

// Sets the engine property "<prefix><name>" to value.
inline void set_property(prop_table* properties, const std::string& name, const std::string& value) {
  prop_set(properties, (kPropertyPrefix + name).c_str(), value.c_str());
}

}  // namespace engine_test
