#pragma once
// FileListParser: the message parser under the type that the secure request checks and the injection
// detectors read a page request's files and destination folder through (MessageParser gives the
// contract); the detectors' parser of deleted files derives from it.

#include "portal/MessageParser.h"

class FileListParser : public MessageParser {
 public:
  using MessageParser::MessageParser;
};
