#pragma once
// TransferRequest: the transfer document that the user process hands to the transfer client with
// "create_transfer" (TransferConfigProperties gives the document's rules), with what every request
// has in common: the configured MTU of the UDP transport, the manifest path and the id of the first
// file. ApiTransferRequest (a request of the web page) and AutoDeliveryTransferRequest (a request of
// watched-folder delivery) set their defaults on top; the generators take any TransferRequest.
//
// The configuration: each constructor takes the store to read, which must outlive the request; the
// forms without one read the IJsonConfig registered in the ServiceContainer when they first need a
// setting (std::out_of_range "invalid map<K, T> key" when none is registered).
//
// Requests are shared (std::shared_ptr) between the adapter or the delivery driver, the generator and
// the event handler, and changed only through the setters before the request is sent. No lock.

#include <string>

#include "portal/TransferConfigProperties.h"

class IJsonConfig;

class TransferRequest : public TransferConfigProperties {
 public:
  static constexpr const char* MTU_SIZE = "com.tessarin.interactivetransfer.engine.udp.ip_mtu_size";
  static constexpr const char* TRANSFER_TYPE = "transferType";
  static constexpr const char* PROGRESS_THROTTLE = "progressThrottle";
  static constexpr const char* MANIFEST = "manifest";

  explicit TransferRequest(const std::string& jsonText);
  TransferRequest(const std::string& jsonText, const IJsonConfig& config);

  // Sets "progressThrottle" again from its source; nothing for a plain request.
  virtual void refreshProgressThrottle() {}
  // With a configured "udp-ip-mtu-size" other than 0, sets the engine property MTU_SIZE to its
  // decimal text (creating "transferConfig" when there is none); with 0, leaves the document as it is.
  virtual void applyMtu();

  // Sets "manifest" to the path; an empty path adds nothing.
  void setManifest(const std::string& path);
  // The text of "files"[0]."fileId"; empty when any step of that is missing or not of its kind.
  std::string getFirstFileId() const;

  // The id of the watched-folder delivery that asked for the transfer; not part of the document.
  const std::string& getRequesterId() const { return requesterId_; }
  void setRequesterId(const std::string& id) { requesterId_ = id; }

 protected:
  const IJsonConfig& config() const;

 private:
  std::string requesterId_;
  const IJsonConfig* config_ = nullptr;  // null: the one the container holds
};
