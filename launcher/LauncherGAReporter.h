#pragma once
// LauncherGAReporter: the analytics reporter of the launcher and the install helper. These programs
// run no proxy service, so the proxy is detected once, when the reporter is made, for the analytics
// address itself (the user's proxy settings), and kept: the per-event proxy refresh of the other
// processes does nothing here. Everything else is GAReporterImpl's, under the logger
// "LauncherGAReporter".
//
// A detection or a proxy setting that fails is one warning line; the events then go direct.

#include <memory>
#include <string>

#include "http/GAReporterImpl.h"

namespace Proxy {
class IProxyDetector;
}

class LauncherGAReporter : public GAReporterImpl {
 public:
  // With the detector of the user's proxy settings (ProxyDetectorFactory).
  explicit LauncherGAReporter(const std::string& analyticsUrl);
  LauncherGAReporter(const std::string& analyticsUrl, const std::shared_ptr<Proxy::IProxyDetector>& detector);

  // Keeps the proxy found at construction.
  void refreshProxy() override {}
};
