#pragma once
// The one place where the host provisions what the library needs to reach the service's web API:
// the trust anchor of its HTTPS client, and the statistics endpoint with its omit list.
//
// The host sets them (setWebApiSettings) during its start-up, before it starts transfers; a change
// applies to requests built and transfers created afterwards. Reads return a copy under a lock, so
// both may happen on any thread.
//
// - trustAnchorFile: a PEM file whose first certificate is the one root the HTTPS client trusts.
//   Empty: the system's CA bundle is trusted instead, and the client says so once in its log for each
//   setting without one (the first use of settings never set counts as one).
// - statisticsUrl: the https URL each transfer run's statistics are posted to. Empty: publication is
//   off (each run says so in its transfer log).
// - statisticsOmit: record member names left out of every publication (compared exactly).

#include <string>
#include <vector>

namespace Plx {

struct WebApiSettings {
  std::string trustAnchorFile;
  std::string statisticsUrl;
  std::vector<std::string> statisticsOmit;
};

void setWebApiSettings(const WebApiSettings& settings);
WebApiSettings webApiSettings();
// How many times the settings were set: a reader can tell a new setting from the one it saw last.
unsigned long long webApiSettingsGeneration();

}  // namespace Plx
