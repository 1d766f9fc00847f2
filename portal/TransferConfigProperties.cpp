/*
 * Holds a transfer document as two JSON values: the whole root, and a working copy of its engine
 * properties. The constructor parses the text, takes the copy and then resolves a download's
 * destination folder. Later reads of engine properties use the copy, and each change to it is
 * written back into the root.
 */
#include "portal/TransferConfigProperties.h"

#include <memory>

#include <json/reader.h>

#include "common/FilePath.h"
#include "common/FilePathOperations.h"
#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"

TransferConfigProperties::TransferConfigProperties(const std::string& jsonText)
    : log_(logger::get_logger("TransferConfigProperties")), values_(&TransferConfigMask::isSecretName) {
  Json::Value root;
  std::string failure;
  // Comments are not kept: the document is written again when it is sent on.
  if (!JsonValueHelper::parseText(jsonText, root, false, failure)) {
    // A request that does not parse may be cut off inside a secret: it is described, never shown.
    if (log_->is_enabled(logger::error)) log_->error("Error occurred parsing transfer config: ", failure);
  } else if (root.isObject() || root.isNull()) {
    // In the other two branches root_ stays null, and the steps below then find no
    // "transferConfig".
    root_ = std::move(root);
  } else if (log_->is_enabled(logger::error)) {
    log_->error("Error occurred parsing transfer config:", TransferConfigMask::mask(JsonValueHelper::compactLine(root)));
  }
  const Json::Value* config = JsonValueHelper::findMember(root_, "transferConfig");
  if (config != nullptr && config->isObject()) config_ = *config;
  // Must come after config_ is filled, since it reads the mode and the destination from there.
  resolveDestination();
}

void TransferConfigProperties::resolveDestination() {
  const std::string destination = getDestinationDir();
  // getMode is true for a download. An upload's destination is left as it was sent.
  if (destination.empty() || !getMode()) return;
  FilePathOperations paths;
  const std::string resolved = paths.resolvePath(fileops::FilePath(destination));
  if (paths.hasRelativeItems(destination) && log_->is_enabled(logger::debug))
    log_->debug("expanded ", DESTINATION_DIR, " in transfer config from \"", destination, "\" to \"", resolved, "\"");
  // The resolved form is stored whether or not the text had relative items; that test above only
  // decides on the debug line.
  setConfigProperty(DESTINATION_DIR, resolved);
}

void TransferConfigProperties::setProperty(const std::string& key, const std::string& value) {
  // A null document, as left by a failed parse, becomes an object on the first write.
  if (!root_.isObject()) root_ = Json::Value(Json::objectValue);
  root_[key] = value;
}

void TransferConfigProperties::setConfigProperty(const std::string& key, const std::string& value) {
  if (!config_.isObject()) config_ = Json::Value(Json::objectValue);
  config_[key] = value;
  if (!root_.isObject()) root_ = Json::Value(Json::objectValue);
  // The root holds a separate copy, so without this step getRoot would still show the old engine
  // properties.
  root_["transferConfig"] = config_;
}

std::string TransferConfigProperties::getProperty(const std::string& key, const std::string& defaultValue) const {
  return values_.getString(root_, key, defaultValue);
}

std::string TransferConfigProperties::getConfigProperty(const std::string& key) const {
  return values_.getString(config_, key, std::string());
}
