#pragma once
// Lets the desktop user interface put a configuration store and an application-path configurator
// into the process-wide service container and take them out again. It owns both objects.

#include <memory>

class AppPathConfigurator;
class JsonConfig;
namespace logger {
class logger;
}

class ContainerRegistrationWindows {
 public:
  ContainerRegistrationWindows();
  // Removes the entries that still point at this object's services before releasing them, so the
  // container never keeps a pointer to a released object.
  ~ContainerRegistrationWindows();
  ContainerRegistrationWindows(const ContainerRegistrationWindows&) = delete;
  ContainerRegistrationWindows& operator=(const ContainerRegistrationWindows&) = delete;

  // Creates a new configurator (empty base folder) and a new store (empty path, not loaded) and
  // enters them as AppPathConfigurator and IJsonConfig, replacing earlier entries and objects.
  void registerAll();
  // Erases the AppPathConfigurator and IJsonConfig entries, whoever made them; keeps the objects.
  static void unregister();

 private:
  // Erases the entries that point at the objects this instance owns.
  void unregisterOwn();

  std::shared_ptr<logger::logger> log_;
  std::shared_ptr<AppPathConfigurator> configurator_;
  std::shared_ptr<JsonConfig> config_;
};
