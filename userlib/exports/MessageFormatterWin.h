#pragma once
// MessageFormatterWin: the message formatter as the desktop user interface reaches it, to turn a page
// request and a dialog's result into the reply it sends. Each operation forwards to the
// MessageFormatter operation of the same name and returns its result unchanged; the facade keeps no
// state of its own, so one object may serve any thread.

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
