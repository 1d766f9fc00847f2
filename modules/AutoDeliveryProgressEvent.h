#pragma once
// ApplicationLayer::AutoDeliveryProgressEvent: a progress report of a watched-folder transfer: a copy
// of the transfer's progress event with the watched-folder file path, the transfer's protocol text,
// its direction, the portal URL name and the subscription's folder, each empty until set. The
// watched-folder transfer handler fills it; the progress call to the portal and the user interface
// read it.
//
// toUserCommandMessage gives the user interface's form: "Auto Delivery progress event" (34) with the
// payload keys of AutoDeliveryGuiKeys: "filePath", "percentComplete", "totalBytes", "eta" (seconds),
// "bytesTransferred" (the numbers in decimal), "transferDirection", "folder" and "portalUrl". The
// protocol is not part of it.
#include <string>

#include "modules/AppTransferProgressEvent.h"
#include "modules/base/UserCommandMessage.h"

namespace ApplicationLayer {

class AutoDeliveryProgressEvent : public AppTransferProgressEvent {
 public:
  explicit AutoDeliveryProgressEvent(const AppTransferProgressEvent& event) : AppTransferProgressEvent(event) {}
  ~AutoDeliveryProgressEvent() override = default;

  std::string getFilePath() const { return filePath_; }
  void setFilePath(const std::string& value) { filePath_ = value; }
  std::string getProtocol() const { return protocol_; }
  void setProtocol(const std::string& value) { protocol_ = value; }
  std::string getTransferDirection() const { return transferDirection_; }
  void setTransferDirection(const std::string& value) { transferDirection_ = value; }
  std::string getPortalUrl() const { return portalUrl_; }
  void setPortalUrl(const std::string& value) { portalUrl_ = value; }
  std::string getFolder() const { return folder_; }
  void setFolder(const std::string& value) { folder_ = value; }

  UserCommandMessage toUserCommandMessage() const;

 private:
  std::string filePath_;
  std::string protocol_;
  std::string transferDirection_;
  std::string portalUrl_;
  std::string folder_;
};

}  // namespace ApplicationLayer
