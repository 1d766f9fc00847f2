#pragma once
// AutoDeliveryTransferRequest: a transfer request of watched-folder delivery, made from the portal's
// transfer configuration (TransferRequest gives the document's rules and where the configuration
// comes from). Its document always says "controls" "compare", "transferType" "AutoDelivery", the
// engine property "messaging_provider" "AutoDelivery" and "progressThrottle" "10"; a configured MTU
// then overrides the portal's.
//
// It also keeps the portal's id of the transfer (`setPlId`, also written as "plId") and the
// folder-access flag: set when the portal answered that it has no access to the folder, so that the
// delivery waits instead of sending the request.

#include <atomic>
#include <memory>
#include <string>

#include "portal/TransferRequest.h"

class AutoDeliveryTransferRequest : public TransferRequest {
 public:
  static constexpr const char* TYPE_AUTO_DELIVERY = "AutoDelivery";
  static constexpr const char* PROGRESS_THROTTLE_VALUE = "10";

  explicit AutoDeliveryTransferRequest(const std::string& jsonText);
  AutoDeliveryTransferRequest(const std::string& jsonText, const IJsonConfig& config);

  // "progressThrottle" = "10".
  void refreshProgressThrottle() override;

  // Keeps the id and sets "plId" to it.
  void setPlId(const std::string& id);
  const std::string& getPlId() const { return plId_; }

  // The first id that every portal path of the transfer needs and it lacks: "package id", "portal
  // transfer id", else "".
  std::string missingPortalId() const;
  // True only the first time it is asked for this transfer: the one line saying that its portal calls
  // with an empty id are not sent.
  bool firstUnsentCallNotice() const { return !unsentCallNoticed_->exchange(true); }

  bool hasFolderAccessError() const { return folderAccessError_; }
  void setFolderAccessError(bool error) { folderAccessError_ = error; }

 private:
  void applyDefaults();

  std::string plId_;
  bool folderAccessError_ = false;
  // Shared by copies: they stand for the same transfer.
  std::shared_ptr<std::atomic<bool>> unsentCallNoticed_ = std::make_shared<std::atomic<bool>>(false);
};
