// The data element reader as a peer drives it: the first bytes choose the read sizes and how many
// input buffers the pool has, the rest is the data channel's byte stream. Checks that every element
// handed out is exactly the next element of the stream (header and payload), carries a NUL behind its
// payload inside its buffer, that no length above 65532 is ever completed, that back-pressure neither
// loses nor reorders bytes, and that the reader reads nothing more once it has refused a length.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "engine/platform/sys_thread.h"
#include "engine/session/data_element.h"
#include "engine/session/data_element_reader.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Source {
  const uint8_t* bytes;
  size_t size;
  size_t offset;
  FuzzedDataProvider* schedule;
};

int32_t read_some(void* user, void* buffer, int32_t size, int32_t* error) {
  auto* source = static_cast<Source*>(user);
  FUZZ_CHECK(size > 0);
  if (source->offset == source->size) {
    *error = 10035;  // would block: nothing more for now
    return -1;
  }
  size_t count = source->schedule->ConsumeIntegralInRange<size_t>(1, 70000);
  count = std::min({count, static_cast<size_t>(size), source->size - source->offset});
  memcpy(buffer, source->bytes + source->offset, count);
  source->offset += count;
  return static_cast<int32_t>(count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t registered = sys_thread_register();
  (void)registered;
  if (size < 8) return 0;
  FuzzedDataProvider schedule(data, 8);  // read sizes and buffer counts; the rest is the stream
  const int32_t maximum = schedule.ConsumeIntegralInRange<int32_t>(1, 4);
  Source source{data + 8, size - 8, 0, &schedule};
  elembuf_pool* pool = elembuf_pool_create(maximum, 1, nullptr);
  FUZZ_CHECK(pool != nullptr);
  element_reader reader;
  element_reader_init(&reader, pool, nullptr);

  std::deque<data_element*> held;
  size_t expected_at = 0;  // where the next element starts in the stream
  bool refused = false;
  for (int round = 0; round < 1 << 16; ++round) {
    data_element* complete = nullptr;
    int32_t error = 0;
    const size_t before = source.offset;
    const int32_t result = element_reader_step(&reader, read_some, &source, &complete, &error);
    if (result == ELEMENT_READ_COMPLETE) {
      const size_t length = complete->length;
      FUZZ_CHECK(length <= static_cast<size_t>(DATA_ELEMENT_MAX_LENGTH));
      FUZZ_CHECK(expected_at + 4 + length <= source.size);
      FUZZ_CHECK(memcmp(complete->wire, source.bytes + expected_at, 4 + length) == 0);
      FUZZ_CHECK(complete->wire[4 + length] == 0);
      expected_at += 4 + length;
      held.push_back(complete);
      FUZZ_CHECK(held.size() <= static_cast<size_t>(maximum));  // the pool never grows past its maximum
    } else if (result == ELEMENT_READ_NO_BUFFER) {
      FUZZ_CHECK(source.offset == before);
      FUZZ_CHECK(!held.empty());
      elembuf_release(pool, held.front());  // the element thread gets to the oldest element
      held.pop_front();
    } else if (result == ELEMENT_READ_BAD_LENGTH) {
      FUZZ_CHECK(error > DATA_ELEMENT_MAX_LENGTH && error <= 0xFFFF);
      FUZZ_CHECK(((source.bytes[expected_at + 2] << 8) | source.bytes[expected_at + 3]) == error);
      if (refused) FUZZ_CHECK(source.offset == before);
      refused = true;
      if (schedule.ConsumeBool()) break;
    } else if (result == ELEMENT_READ_WOULD_BLOCK) {
      FUZZ_CHECK(source.offset == source.size);
      break;
    } else {
      FUZZ_CHECK(result == ELEMENT_READ_PARTIAL);
      FUZZ_CHECK(!refused);
    }
  }
  for (data_element* element : held) elembuf_release(pool, element);
  element_reader_reset(&reader);
  elembuf_pool_free(pool);
  return 0;
}
