// The tunnel's response header parser.
#include "engine/transports/httptrans_response.h"

#include <strings.h>

#include <cstring>

#include "engine/platform/err_numbers.h"
#include "engine/platform/str_number.h"

namespace {

// The sink is optional: with a null event the parser works the same and reports nothing. The text
// handed over can point into parser->line, which later lines overwrite, so a sink that keeps it
// has to copy it.
void notify(httptrans_header_parser* parser, int32_t kind, const char* text) {
  if (parser->event) parser->event(parser->event_user, parser, kind, text);
}

// Stores the state before reporting it: the event carries no text, and the sink reads the new
// state out of the parser.
void set_state(httptrans_header_parser* parser, int32_t state) {
  parser->state = state;
  notify(parser, HTTPTRANS_HEADER_EVENT_STATE, nullptr);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of a "Content-length:" line, or -1 when it is not a number from 1 to 8388608.
int32_t content_length_value(char* value) {
  while (is_blank(*value)) ++value;
  size_t end = std::strlen(value);
  while (end > 0 && is_blank(value[end - 1])) value[--end] = '\0';
  int32_t number = 0;
  // Blanks were cut in place, so "  512 " is converted as "512" and gives 512, while "0", "-5" and
  // "8388609" give -1.
  if (str_to_int32(value, &number) != 0 || number < 1 || number > HTTPTRANS_REQUEST_SIZE) return -1;
  return number;
}

// One complete line (NUL-terminated in parser->line). Returns a feed result.
int32_t take_line(httptrans_header_parser* parser) {
  char* line = parser->line;
  // An empty line ends the header, except before the status line, where it is skipped.
  if (parser->line_length == 0) {
    if (parser->state == HTTPTRANS_HEADER_STATUS) return HTTPTRANS_HEADER_MORE;  // blank lines before the status
    if (parser->content_length > 0 && parser->status_ok) return HTTPTRANS_HEADER_DONE;
    // An error noted earlier stays: after a refused status line the response still fails with
    // ERR_WSAECONNREFUSED, and after a bad length with ERR_WSAEMSGSIZE.
    if (parser->error == 0) parser->error = ERR_WSAECONNABORTED;  // a 200 without any Content-length
    return HTTPTRANS_HEADER_FAILED;
  }
  switch (parser->state) {
    case HTTPTRANS_HEADER_STATUS:
      if (strcasecmp(line, "HTTP/1.1 200 OK") == 0 || strcasecmp(line, "HTTP/1.0 200 OK") == 0) {
        parser->status_ok = 1;
        notify(parser, HTTPTRANS_HEADER_EVENT_SUCCEEDED, line);
        set_state(parser, HTTPTRANS_HEADER_LENGTH);
      } else {
        parser->error = ERR_WSAECONNREFUSED;
        notify(parser, HTTPTRANS_HEADER_EVENT_FAILED, line);
        set_state(parser, HTTPTRANS_HEADER_END);
      }
      break;
    case HTTPTRANS_HEADER_LENGTH: {
      static const char kName[] = "Content-length:";
      // sizeof counts the terminating NUL, so 15 characters are compared and the value starts at
      // line + 15.
      if (strncasecmp(line, kName, sizeof kName - 1) != 0) break;
      const int32_t value = content_length_value(line + sizeof kName - 1);
      if (value < 0) {
        parser->error = ERR_WSAEMSGSIZE;
        notify(parser, HTTPTRANS_HEADER_EVENT_BAD_LENGTH, line);
        break;
      }
      parser->content_length = value;
      // Clears the error of an earlier bad Content-length line, which a later valid one makes
      // good.
      parser->error = 0;
      set_state(parser, HTTPTRANS_HEADER_END);
      break;
    }
    // In state HTTPTRANS_HEADER_END lines are passed over, so a second Content-length cannot
    // change the first valid one.
    default:
      break;
  }
  return HTTPTRANS_HEADER_MORE;
}

}  // namespace

void httptrans_header_reset(httptrans_header_parser* parser) {
  parser->state = HTTPTRANS_HEADER_STATUS;
  parser->content_length = -1;
  parser->status_ok = 0;
  parser->error = 0;
  parser->after_cr = 0;
  parser->line_length = 0;
  parser->line[0] = '\0';
}

int32_t httptrans_header_feed(httptrans_header_parser* parser, const char* data, int32_t length, int32_t* consumed) {
  int32_t i = 0;
  while (i < length) {
    const char c = data[i++];
    // after_cr lives in the parser, so a CR LF cut between two calls still ends one line. Without
    // it the LF would count as an empty line and end the header right after the status line.
    if (c == '\n' && parser->after_cr) {  // the LF of a CR LF
      parser->after_cr = 0;
      continue;
    }
    parser->after_cr = 0;
    if (c == '\r' || c == '\n') {
      parser->after_cr = c == '\r';
      // The length check below keeps line_length at HTTPTRANS_RESPONSE_HEADER_SIZE - 1 or less, so
      // the terminator fits.
      parser->line[parser->line_length] = '\0';
      const int32_t result = take_line(parser);
      // Cleared only after take_line, which tells an empty line by this length.
      parser->line_length = 0;
      if (result != HTTPTRANS_HEADER_MORE) {
        // A CR that ends the header may still be followed by its LF: take it with the header.
        if (result == HTTPTRANS_HEADER_DONE && parser->after_cr && i < length && data[i] == '\n') ++i;
        *consumed = i;
        return result;
      }
      continue;
    }
    if (c == '\0' && parser->line_length == 0) continue;  // NULs between lines
    if (parser->line_length >= HTTPTRANS_RESPONSE_HEADER_SIZE - 1) {
      parser->line[parser->line_length] = '\0';
      parser->error = ERR_WSAEMSGSIZE;
      notify(parser, HTTPTRANS_HEADER_EVENT_LONG_LINE, nullptr);
      *consumed = i;
      return HTTPTRANS_HEADER_FAILED;
    }
    parser->line[parser->line_length++] = c;
  }
  *consumed = i;
  return HTTPTRANS_HEADER_MORE;
}

const char* httptrans_header_state_text(int32_t state) {
  switch (state) {
    case HTTPTRANS_HEADER_STATUS:
      return "looking for the request result";
    case HTTPTRANS_HEADER_LENGTH:
      return "looking for the HTTP 'Content-length' header";
    case HTTPTRANS_HEADER_END:
      return "Looking for the end of the HTTP headers";
    default:
      return "unknown";
  }
}
