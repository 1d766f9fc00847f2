#pragma once
// MessageFormatterWin: the message formatter as the desktop user interface reaches it. It holds one
// MessageFormatter and keeps nothing else; every operation forwards to the formatter's operation of
// the same name and returns its result unchanged. The four replies are virtual, so a subclass can
// shape them.

#include <string>

#include "messaging/SessionMessage.h"
#include "portal/FileSelectResult.h"
#include "portal/MessageFormatter.h"

class MessageFormatterWin {
 public:
  virtual ~MessageFormatterWin() = default;

  virtual MessagingService::SessionMessage formatFileListRespMsg(MessagingService::SessionMessage& request,
                                                                 FileSelectResult result);
  virtual MessagingService::SessionMessage formatDestFolderRespMsg(MessagingService::SessionMessage& request,
                                                                   FileSelectResult result);
  virtual std::string formatGenericContent(const std::string& status, const std::string& message);
  virtual MessagingService::SessionMessage formatAutoDeliveryFolderRespMsg(
      const MessagingService::SessionMessage& request, const FileSelectResult& result, bool permission);

  MessagingService::SessionMessage createResponseMsg(const MessagingService::SessionMessage& request,
                                                     const std::string& content);

 private:
  MessageFormatter formatter_;
};
