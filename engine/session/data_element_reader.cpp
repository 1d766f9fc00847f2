/*
 * Assembles whole data elements from a byte source that may deliver them in pieces. Each step
 * continues the current element: it reads the four header bytes, takes the payload length from
 * them, reads that payload and hands the finished buffer to the caller. Progress is kept in the
 * element's position, remaining count and flags, and the reader holds the element between calls,
 * so a step that came up short is resumed by calling again. The reader must be initialised first,
 * and a reset gives an unfinished element back to the pool.
 */
#include "engine/session/data_element_reader.h"

#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"

namespace {

constexpr uint8_t kHeaderComplete = 1;
constexpr uint8_t kRefused = 2;  // the header's length was refused: nothing more is read into it

// A payload of 65532 bytes puts its NUL at wire[65536], the last byte of the 65537-byte array.
static_assert(DATA_ELEMENT_PAYLOAD_ROOM >= DATA_ELEMENT_MAX_LENGTH + 1,
              "an accepted payload and its NUL must fit the element");

// Picks the types whose payload is printed as a string. A type added here also needs a case in
// data_element_log_payload, or nothing is printed for it.
bool is_text_type(int32_t type) {
  switch (type) {
    case ELEMENT_DATA_TERMINATOR:
    case ELEMENT_ABORT:
    case ELEMENT_PURGE:
    case ELEMENT_SET_LOCATION:
    case ELEMENT_ACTIVATE_STREAM:
    case ELEMENT_FILE_COMPLETE:
    case ELEMENT_FILE_DONE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Prints with %s and searches with strchr, so the payload must have a NUL behind it;
// element_reader_step writes one before logging.
void data_element_log_payload(const tecl_callbacks* callbacks, const data_element* element) {
  if (callbacks == nullptr || callbacks->log.function == nullptr) return;
  const int32_t type = element->wire[0];
  if (!is_text_type(type) || element->length <= 0) return;
  const char* text = reinterpret_cast<const char*>(element->wire + DATA_ELEMENT_HEADER_SIZE);
  const auto log = callbacks->log;
  switch (type) {
    case ELEMENT_DATA_TERMINATOR:
    case ELEMENT_FILE_DONE: log.function(log.user_data, "\tBytes=%s\n", text); break;
    case ELEMENT_ABORT: log.function(log.user_data, "\tAbort message=%s\n", text); break;
    case ELEMENT_PURGE: log.function(log.user_data, "\tPurge message=%s\n", text); break;
    case ELEMENT_SET_LOCATION: log.function(log.user_data, "\tLocation=%s\n", text); break;
    case ELEMENT_ACTIVATE_STREAM: log.function(log.user_data, "\tFile number=%s\n", text); break;
    case ELEMENT_FILE_COMPLETE: {
      // Split at the first blank for the line only; the payload itself is not touched.
      const char* blank = strchr(text, ' ');
      if (blank == nullptr) {
        log.function(log.user_data, "\tBytes=%s, FileNumber=%s\n", text, "");
      } else {
        // The precision stops the first number at the blank: "1024 7" is logged as Bytes=1024,
        // FileNumber=7.
        log.function(log.user_data, "\tBytes=%.*s, FileNumber=%s\n", static_cast<int>(blank - text), text,
                     blank + 1);
      }
      break;
    }
    default: break;
  }
}

// Type and stream are taken from the wire bytes, so the header must be filled in before this is
// called.
void data_element_log(const tecl_callbacks* callbacks, const char* verb, const data_element* element) {
  if (callbacks == nullptr || callbacks->log.function == nullptr) return;
  const int32_t type = element->wire[0];
  callbacks->log.function(callbacks->log.user_data, "%s '%s' (%d) data element for stream %d, seq=%d, length %d\n",
                          verb, element_type_name(type), type, element->wire[1], element->sequence,
                          element->length);
  data_element_log_payload(callbacks, element);
}

// Overwrites current without releasing it, so a reader in use must be reset first.
void element_reader_init(element_reader* reader, elembuf_pool* pool, const tecl_callbacks* callbacks) {
  reader->pool = pool;
  reader->callbacks = callbacks;
  reader->current = nullptr;
  reader->sequence = 0;
  reader->starved = 0;
}

// The next step takes whatever bytes follow as a new header. The sequence number carries on, and
// this is also the way out of a refused length.
void element_reader_reset(element_reader* reader) {
  if (reader->current != nullptr) elembuf_release(reader->pool, reader->current);
  reader->current = nullptr;
}

int32_t element_reader_step(element_reader* reader, element_read_function read, void* user,
                            data_element** complete, int32_t* error) {
  *complete = nullptr;
  *error = 0;
  const tecl_callbacks* callbacks = reader->callbacks;
  const bool logging = callbacks != nullptr && callbacks->log.function != nullptr;
  data_element* element = reader->current;
  if (element == nullptr) {
    // Not forced, so the pool's maximum limits how many input buffers are in use. Without a buffer
    // nothing is read, and a later step can try again.
    element = elembuf_alloc(reader->pool, ELEMBUF_INPUT, 0);
    if (element == nullptr) {
      reader->starved = 1;
      return ELEMENT_READ_NO_BUFFER;
    }
    reader->starved = 0;
    element->remaining = DATA_ELEMENT_HEADER_SIZE;
    element->position = element->wire;
    element->length = 0;
    element->flags = 0;
    // Advanced only once a buffer is held, so failed attempts leave no gaps in the numbers.
    element->sequence = reader->sequence++;
    reader->current = element;
  } else if ((element->flags & kRefused) != 0) {
    *error = element->length;
    // The refused element stays current, so every further step reports the same length without
    // reading, until a reset.
    return ELEMENT_READ_BAD_LENGTH;
  }
  // Goes round at most twice: once for the header and once for the payload.
  for (;;) {
    if (element->remaining > 0) {
      const int32_t count = read(user, element->position, element->remaining, error);
      // The channel reports a tagged socket code; a plain number counts the same.
      if (count < 0) return err_number(*error) == ERR_WSAEWOULDBLOCK ? ELEMENT_READ_WOULD_BLOCK : ELEMENT_READ_ERROR;
      if (count == 0) return ELEMENT_READ_ERROR;  // end of file inside the element stream
      // Must come before the update below, which would otherwise move position past the requested
      // bytes and make remaining negative.
      if (count > element->remaining) {           // a read that claims more than it was given room for
        *error = ERR_WSAEINVAL;
        return ELEMENT_READ_ERROR;
      }
      element->position += count;
      element->remaining -= count;
      // A short read ends the step instead of trying again: 3 of 4 header bytes leave remaining at
      // 1, and the next call asks for that one byte.
      if (element->remaining > 0) {
        if (logging) {
          callbacks->log.function(callbacks->log.user_data,
                                  (element->flags & kHeaderComplete) != 0
                                      ? "Received %d more bytes of the data element, seq=%d, remlen=%d\n"
                                      : "Received %d more bytes of the data element header, seq=%d, remlen=%d\n",
                                  count, element->sequence, element->remaining);
        }
        return ELEMENT_READ_PARTIAL;
      }
    }
    if ((element->flags & kHeaderComplete) == 0) {
      element->flags |= kHeaderComplete;
      const int32_t type = element->wire[0];
      // High byte first: 0x01 and 0x2C give 256 + 44 = 300.
      const int32_t length = (element->wire[2] << 8) | element->wire[3];
      element->length = length;
      element->remaining = length;
      element->position = element->wire + DATA_ELEMENT_HEADER_SIZE;
      // The 16-bit field can hold up to 65535, so just 65533 to 65535 are refused here.
      if (length > DATA_ELEMENT_MAX_LENGTH) {
        if (logging) {
          callbacks->log.function(
              callbacks->log.user_data,
              "Received a '%s' (%d) data element header for stream, seq=%d, with an invalid length field of %d\n",
              element_type_name(type), type, element->sequence, length);
        }
        element->remaining = 0;
        element->flags |= kRefused;
        *error = length;
        return ELEMENT_READ_BAD_LENGTH;
      }
      if (logging) {
        callbacks->log.function(callbacks->log.user_data,
                                "Received a '%s' (%d) data element header for stream %d, seq=%d, remlen=%d\n",
                                element_type_name(type), type, element->wire[1], element->sequence, length);
      }
      // An element without payload is complete at once, with no further read.
      if (length > 0) continue;  // read the payload within this call
    }
    break;
  }
  // Complete: the payload area holds every accepted length and one more byte for the NUL.
  element->wire[DATA_ELEMENT_HEADER_SIZE + element->length] = 0;
  // Reading left position at the end of the payload; the receiver gets it back at the start.
  element->position = element->wire + DATA_ELEMENT_HEADER_SIZE;
  // From here the element belongs to the caller, who must release it to the pool; a later reset no
  // longer reaches it.
  reader->current = nullptr;
  data_element_log(callbacks, "Received a complete", element);
  *complete = element;
  return ELEMENT_READ_COMPLETE;
}
