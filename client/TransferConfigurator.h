#pragma once
// Copies the engine properties of a create-transfer request ("transferConfig") into an SDK transfer.
//
// Properties are applied in ascending byte order of their names (the order a JSON object keeps), each
// value as text (null "null", numbers in decimal, reals as "%f", strings as they are, booleans
// "true"/"false", arrays and objects empty). Two properties are the client's, not the request's:
//   - the engine log level: at least the client's own level (a debug client gives the engine at least
//     "fine", a trace client "finest"); "info" when the request names none;
//   - the engine log folder: always the application's transfer log folder (created when missing, mode
//     0700). A
//     request's own folder is ignored with one warning: outside input never picks where files go.
// A request may not switch the TLS host check off: a "certificatevalidate" other than "yes" is ignored
// with one warning, so the SDK's default (check) stays. Of the secrets (config::isSecretName) the
// transfer gets only those the engine reads (config::isEngineSecretProperty: the password, service
// data, storage configuration and content encryption configuration); the others belong to the user
// process (the API key, which the client's statistics document takes from the request, the manifest
// endpoint's token, ...) and never reach the transfer, so neither the engine nor the transfer log can
// show or send them.
//
// Each applied property is logged ("Add transfer property: ...") at debug level, the load-balancer
// and URL-list properties at info level; a secret's value is written as "******" and the content
// encryption configuration is never logged at all.
//
// An empty property name fails the whole configuration before anything is set (std::invalid_argument
// "Missing key"), and so does any exception of the transfer's setProperty/getProperty: the caller
// fails the creation. A request that is not JSON, or has no "transferConfig" object, gets only the log
// level and folder. Holds no state between calls.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AppEnvironment;
namespace Plx {
class Transfer;
}
namespace logger {
class logger;
}

namespace client {

class RunTransferTask;

class TransferConfigurator {
 public:
  using PropertyList = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* loggingKey = "com.tessarin.interactivetransfer.engine.logging";
  static constexpr const char* loggingPathKey = "com.tessarin.interactivetransfer.engine.logging.path";
  static constexpr const char* certificateValidateKey = "com.tessarin.interactivetransfer.engine.certificatevalidate";
  static constexpr const char* apiKeyKey = "com.tessarin.interactivetransfer.engine.api_key";

  // minimumLogLevel: the client's log level (0 error ... 4 trace). environment: where the transfer
  // log folder is; empty takes the application's layout (AppEnvironment::create) when it is needed.
  explicit TransferConfigurator(std::int32_t minimumLogLevel, std::shared_ptr<AppEnvironment> environment = nullptr);
  virtual ~TransferConfigurator() = default;

  void configure(Plx::Transfer& transfer, const RunTransferTask& task);
  // The request's "transferConfig" members as (name, value text) in name order; empty for a text that
  // is not JSON (with the error line "Failure to Parse Transfer Parameters"), a root that is not an
  // object, or a "transferConfig" that is not an object with members.
  PropertyList parseTransferParameters(const std::string& request);
  void applyProperties(Plx::Transfer& transfer, const PropertyList& properties);
  // The engine level to set for a requested one, raised to the client's floor.
  std::string engineLogLevel(const std::string& level) const;

 private:
  std::shared_ptr<logger::logger> log_;
  std::int32_t minimumLogLevel_;
  std::shared_ptr<AppEnvironment> environment_;
};

}  // namespace client
