/*
 * Turns the request text into a list of name and value pairs and sets those the client allows on
 * the SDK transfer. configure runs the two steps in order: parseTransferParameters yields the
 * list, applyProperties filters, logs and sets it. A text that cannot be parsed yields an empty
 * list, not an exception, so the second step still runs and sets the log level and folder.
 */
#include "client/TransferConfigurator.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdio>
#include <stdexcept>

#include "client/RunTransferTask.h"
#include "common/AppEnvironment.h"
#include "config/JsonValueHelper.h"
#include "config/SecretProperties.h"
#include "logging/Logger.h"
#include "platform/PrivateFiles.h"
#include "sdk/Transfer.h"

namespace client {

namespace {

const std::string probeLbKey = "com.tessarin.interactivetransfer.engine.probelb";
const std::string urlListKey = "com.tessarin.interactivetransfer.engine.url_list";
const std::string fileCryptKey = "com.tessarin.interactivetransfer.engine.file_crypt_config";

// Ranks a level name on the same scale as minimumLogLevel_. Every name not listed here, "info" and
// unknown words included, ranks 2.
int weightOf(const std::string& level) {
  if (level == "finest") return 4;
  if (level == "finer" || level == "fine") return 3;
  return 2;
}

std::string valueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::intValue: return std::to_string(value.asInt64());
    case Json::uintValue: return std::to_string(value.asUInt64());
    case Json::realValue: {
      // The longest "%f" text of a finite double has 309 digits before the point, plus a sign, the
      // point and six decimals: 317 characters, so the buffer holds it with its terminator. Six
      // decimals also mean that 1.5 becomes "1.500000" and 0.0000001 becomes "0.000000".
      char text[512];
      std::snprintf(text, sizeof text, "%f", value.asDouble());
      return text;
    }
    case Json::stringValue: return value.asString();
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::arrayValue:
    case Json::objectValue: break;
  }
  return std::string();
}

}  // namespace

TransferConfigurator::TransferConfigurator(std::int32_t minimumLogLevel, std::shared_ptr<AppEnvironment> environment)
    : log_(logger::get_logger("TransferConfigurator")),
      minimumLogLevel_(minimumLogLevel),
      environment_(std::move(environment)) {}

void TransferConfigurator::configure(Plx::Transfer& transfer, const RunTransferTask& task) {
  if (log_->is_enabled(logger::debug)) log_->debug("Configure Transfer, Id ", transfer.getTransferId());
  const PropertyList properties = parseTransferParameters(task.request);
  if (log_->is_enabled(logger::debug))
    log_->debug(task.isDownload ? "Set Parameters on Download, Id " : "Set Parameters on Upload, Id ",
                transfer.getTransferId());
  applyProperties(transfer, properties);
}

TransferConfigurator::PropertyList TransferConfigurator::parseTransferParameters(const std::string& request) {
  Json::Value root;
  if (!JsonValueHelper::parseText(request, root, true)) {
    log_->error("Failure to Parse Transfer Parameters");
    return {};
  }
  PropertyList properties;
  // Needed before the member lookup below, because JsonCpp refuses a lookup by name on an array or
  // a plain value. On an object without "transferConfig" the lookup gives null, which the next
  // check turns into an empty list.
  if (!root.isObject()) return properties;
  const Json::Value& config = root["transferConfig"];
  if (!config.isObject()) return properties;
  for (const std::string& name : config.getMemberNames()) properties.emplace_back(name, valueText(config[name]));
  return properties;
}

void TransferConfigurator::applyProperties(Plx::Transfer& transfer, const PropertyList& properties) {
  // The SDK's facade drops an empty key silently; a request with one is refused as a whole.
  for (const auto& property : properties)
    if (property.first.empty()) throw std::invalid_argument("Missing key");

  const std::string id = transfer.getTransferId();
  bool loggingSeen = false;
  for (const auto& [key, value] : properties) {
    const bool secret = config::isSecretName(key);
    // Comes before the logging and every setProperty call, so a skipped secret leaves only a line
    // without its name or value.
    if (secret && !config::isEngineSecretProperty(key)) {
      // The user process's own secrets (the API key for the statistics document, the manifest
      // endpoint's token, ...): the engine never reads them, so the transfer never gets them.
      if (log_->is_enabled(logger::debug)) log_->debug("Keeping a secret property from the transfer, ID: ", id);
      continue;
    }
    if (key != fileCryptKey) {
      const std::string shown = secret ? "******" : value;
      const logger::level level = key == probeLbKey || key == urlListKey ? logger::info : logger::debug;
      if (log_->is_enabled(level)) {
        const std::string line = "Add transfer property: " + key + ", with value: " + shown + ", ID: " + id;
        level == logger::info ? log_->info(line) : log_->debug(line);
      }
    }
    if (key == loggingPathKey) {
      log_->warning("Ignoring the engine log folder given by the request, ID: ", id,
                    "; transfer logs go to the application's transfer log folder");
      continue;
    }
    // The comparison is exact: "no", "true" and "YES" are all ignored, and only "yes" goes on to
    // setProperty.
    if (key == certificateValidateKey && value != "yes") {
      log_->warning("Ignoring certificatevalidate \"", value, "\" given by the request, ID: ", id,
                    "; the server certificate is checked");
      continue;
    }
    if (key == loggingKey) {
      // The level set may differ from the one requested: with a floor of 3, "info" is set as
      // "fine". The flag keeps the default after the loop from overwriting it.
      transfer.setProperty(key, engineLogLevel(value));
      loggingSeen = true;
    } else {
      transfer.setProperty(key, value);
    }
  }
  // The default passes through the same floor, so a client at level 4 gives the engine "finest"
  // even when the request names no level.
  if (!loggingSeen) transfer.setProperty(loggingKey, engineLogLevel("info"));

  const std::shared_ptr<AppEnvironment> environment = environment_ ? environment_ : AppEnvironment::create();
  fileops::FilePath folder = environment->getTransferLogsFolder();
  // The request's own path was skipped in the loop, so this is the only place that sets the
  // folder. The result of creating it is discarded and does not stop the configuration.
  transfer.setProperty(loggingPathKey, folder.getUtf8String());
  (void)platform::makePrivateFolder(folder.getUtf8String());  // the transfer logs are the user's alone
}

// Raises a level but never lowers it. With a floor of 4, "fine" ranks 3 and becomes "finest"; with
// a floor of 3, "finest" ranks 4 and stays. Floors of 0 to 2 change nothing, since the lowest rank
// is 2.
std::string TransferConfigurator::engineLogLevel(const std::string& level) const {
  if (weightOf(level) < minimumLogLevel_) {
    if (minimumLogLevel_ == 3) return "fine";
    if (minimumLogLevel_ == 4) return "finest";
  }
  return level;
}

}  // namespace client
