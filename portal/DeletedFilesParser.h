#pragma once
// DeletedFilesParser: the message parser under the type that the file detector reads the page's
// "filesdeletedevent" content through, {"filelist": [{"path": text}, ...]}, with
// MessageParser::getFileList (MessageParser gives the contract).

#include "portal/FileListParser.h"

class DeletedFilesParser : public FileListParser {
 public:
  using FileListParser::FileListParser;
};
