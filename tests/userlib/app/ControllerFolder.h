#pragma once
// What the user-process controller's tests run in: a temporary application folder whose configuration
// names a local-link port nobody listens on, and the installation's keys, registry stand-in and XDG
// folders of the test's own, so that creating and running the twenty-one modules touches nothing outside it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/FilePath.h"
#include "logging/Logger.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempFolder.h"

class ControllerFolder {
 public:
  // `settings`: further members of TessarinClient.json ("" or `"log-level": "debug"`).
  explicit ControllerFolder(const std::string& settings = "") {
    std::uint16_t port = 0;
    ::close(listenLoopback(1, port));
    temp_.write("TessarinClient.json", "{\"api-port\": " + std::to_string(port) +
                                           (settings.empty() ? "" : ", " + settings) + "}");
    ::setenv("TESSARIN_KEY_FILE", temp_.file("installation.keys").c_str(), 1);
    ::setenv("TESSARIN_REGISTRY_FILE", temp_.file("registry.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", temp_.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", temp_.file("data").c_str(), 1);
  }

  fileops::FilePath base() const { return fileops::FilePath(temp_.path()); }
  const TempFolder& temp() const { return temp_; }

 private:
  TempFolder temp_;
};
