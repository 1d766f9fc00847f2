#pragma once
// AppTransferEvent: a status, event, error or metadata notification of one transfer (categories 1 to
// 4), as the transfer client sends it in a "transfer_event" frame. Every field but the code is text,
// also those that hold numbers; a new event has all texts empty except bytesTransferred, which is "0",
// and code 0. Text getters return copies.

#include <cstdint>
#include <string>

#include "modules/AppTransferEventIdentifier.h"

class AppTransferEvent : public AppTransferEventIdentifier {
 public:
  AppTransferEvent(const TransferId& transferId, std::int32_t category)
      : AppTransferEventIdentifier(transferId, category) {}
  AppTransferEvent(const AppTransferEvent&) = default;
  AppTransferEvent& operator=(const AppTransferEvent&) = default;
  ~AppTransferEvent() override = default;

  std::string getErrorPropertyName() const { return errorPropertyName_; }
  void setErrorPropertyName(const std::string& value) { errorPropertyName_ = value; }
  std::string getStatus() const { return status_; }
  void setStatus(const std::string& value) { status_ = value; }
  std::string getBytesTransferred() const { return bytesTransferred_; }
  void setBytesTransferred(const std::string& value) { bytesTransferred_ = value; }
  std::string getDestination() const { return destination_; }
  void setDestination(const std::string& value) { destination_ = value; }
  std::string getLogFile() const { return logFile_; }
  void setLogFile(const std::string& value) { logFile_ = value; }
  std::string getManifestPath() const { return manifestPath_; }
  void setManifestPath(const std::string& value) { manifestPath_ = value; }
  std::string getCurrentRetry() const { return currentRetry_; }
  void setCurrentRetry(const std::string& value) { currentRetry_ = value; }
  std::string getMaxRetries() const { return maxRetries_; }
  void setMaxRetries(const std::string& value) { maxRetries_ = value; }
  std::string getEtaTime() const { return etaTime_; }
  void setEtaTime(const std::string& value) { etaTime_ = value; }
  std::string getConnectedServer() const { return connectedServer_; }
  void setConnectedServer(const std::string& value) { connectedServer_ = value; }
  std::string getUsedRelay() const { return usedRelay_; }
  void setUsedRelay(const std::string& value) { usedRelay_ = value; }
  std::string getTransferType() const { return transferType_; }
  void setTransferType(const std::string& value) { transferType_ = value; }
  std::uint32_t getCode() const { return code_; }
  void setCode(std::uint32_t value) { code_ = value; }
  std::string getCodeMessage() const { return codeMessage_; }
  void setCodeMessage(const std::string& value) { codeMessage_ = value; }

 private:
  std::string errorPropertyName_;
  std::string status_;
  std::string bytesTransferred_ = "0";
  std::string destination_;
  std::string logFile_;
  std::string manifestPath_;
  std::string currentRetry_;
  std::string maxRetries_;
  std::string etaTime_;
  std::string connectedServer_;
  std::string usedRelay_;
  std::string transferType_;
  std::uint32_t code_ = 0;
  std::string codeMessage_;
};
