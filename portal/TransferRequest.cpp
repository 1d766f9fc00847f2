/*
 * Adds the common settings to a transfer document and reads the first file's id back out of it.
 */
#include "portal/TransferRequest.h"

#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/base/ServiceContainer.h"

TransferRequest::TransferRequest(const std::string& jsonText) : TransferConfigProperties(jsonText) {}

TransferRequest::TransferRequest(const std::string& jsonText, const IJsonConfig& config)
    : TransferConfigProperties(jsonText), config_(&config) {}

const IJsonConfig& TransferRequest::config() const {
  // The container is asked on each call and the answer is not kept, so a request can be built
  // before a store is registered.
  return config_ != nullptr ? *config_ : *ServiceContainer::resolve<IJsonConfig>();
}

void TransferRequest::applyMtu() {
  const std::uint16_t mtu = config().getUdpIpMtuSize();
  if (mtu != 0) setConfigProperty(MTU_SIZE, std::to_string(mtu));
}

void TransferRequest::setManifest(const std::string& path) {
  if (!path.empty()) setProperty(MANIFEST, path);
}

std::string TransferRequest::getFirstFileId() const {
  const Json::Value* files = JsonValueHelper::findMember(getRoot(), "files");
  // Each step is tested before the next one relies on it. A number is not converted:
  // {"files":[{"fileId":7}]} gives empty text.
  if (files == nullptr || !files->isArray() || files->empty()) return std::string();
  const Json::Value* id = JsonValueHelper::findMember((*files)[0], "fileId");
  return id != nullptr && id->isString() ? id->asString() : std::string();
}
