/*
 * Passes each reply-building call on to the one MessageFormatter member, adding no checks and no
 * locking of its own.
 */
#include "userlib/exports/MessageFormatterWin.h"

// The formatter receives the caller's own request object, so a change it makes there is visible to
// the caller; the selection is passed by value.
MessagingService::SessionMessage MessageFormatterWin::formatFileListRespMsg(MessagingService::SessionMessage& request,
                                                                            FileSelectResult result) {
  return formatter_.formatFileListRespMsg(request, result);
}

MessagingService::SessionMessage MessageFormatterWin::formatDestFolderRespMsg(
    MessagingService::SessionMessage& request, FileSelectResult result) {
  return formatter_.formatDestFolderRespMsg(request, result);
}

std::string MessageFormatterWin::formatGenericContent(const std::string& status, const std::string& message) {
  return formatter_.formatGenericContent(status, message);
}

MessagingService::SessionMessage MessageFormatterWin::formatAutoDeliveryFolderRespMsg(
    const MessagingService::SessionMessage& request, const FileSelectResult& result, bool permission) {
  return formatter_.formatAutoDeliveryFolderRespMsg(request, result, permission);
}

// Not virtual, unlike the four operations above, so a call through this class runs this code for a
// subclass object too.
MessagingService::SessionMessage MessageFormatterWin::createResponseMsg(const MessagingService::SessionMessage& request,
                                                                        const std::string& content) {
  return formatter_.createResponseMsg(request, content);
}
