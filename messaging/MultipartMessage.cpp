/*
 * Builds the part form: the header's JSON plus content as text.
 */
#include "messaging/MultipartMessage.h"

namespace messaging {

Json::Value multipart_message::to_json() const {
  Json::Value json = header_json();
  json[CONTENT] = content;
  return json;
}

}  // namespace messaging
