#pragma once
// The browser server for the targets that play web pages: one per process, built once on a
// configuration of its own in fuzz::Scratch (the allowed origins below), its handlers reachable, what
// it sends and the closes it queues recorded per websocket, its clock (the repeated-line counter's and
// the pages' times) one the target moves. Its threads never run: the target calls the handlers as the
// I/O thread would, and the websocket thread's pass (sweepConnections).
// Every log line of the process is collected (fuzz::LogLines) from its first use on.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <json/value.h>

#include "config/JsonConfig.h"
#include "fuzz/FuzzSupport.h"
#include "modules/base/ServiceContainer.h"
#include "userlib/browser/WSBrowserConnection.h"
#include "userlib/browser/WSBrowserListener.h"

namespace fuzz {

class BrowserServer : public WSBrowserListener {
 public:
  using Handle = WSListener::ConnectionHandle;
  static constexpr const char* kAllowed[] = {"https://portal.example.com", "https://*.example.com", "http://127.0.0.1:8080"};

  static BrowserServer& get() {
    static BrowserServer* made = [] {
      LogLines::get();
      Json::Value root(Json::objectValue);
      for (const char* origin : kAllowed) root["wsbrowser-allowed-origins"].append(origin);
      const std::string path = Scratch::get().write("TessarinClient.json", root.toStyledString());
      static JsonConfig config{fileops::FilePath(path)};
      config.initialize();
      ServiceContainer::registerInstance<IJsonConfig>(&config);
      for (const char* name : {"WSBrowserListener", "WSBrowserConnection"}) logger::get_logger(name)->set_level(logger::trace);
      auto* created = new BrowserServer;  // never destroyed: the process ends with it
      created->setClock([created] { return created->now; });
      created->initialize();
      return created;
    }();
    return *made;
  }

  std::error_code queueText(const Handle& connection, const std::string& text) override {
    sent[connection].push_back(text);
    return {};
  }

  void queueClose(const Handle& connection, std::uint16_t code, const std::string& reason) override {
    closes[connection].push_back(std::to_string(code) + " " + reason);
  }

  std::map<Handle, std::vector<std::string>, std::owner_less<Handle>> sent;
  std::map<Handle, std::vector<std::string>, std::owner_less<Handle>> closes;
  std::chrono::steady_clock::time_point now{};

  using WSBrowserListener::admitUpgrade;
  using WSBrowserListener::findConnection;
  using WSBrowserListener::onClose;
  using WSBrowserListener::onMessage;
  using WSBrowserListener::onOpen;
  using WSBrowserListener::sweepConnections;

 private:
  BrowserServer() : WSBrowserListener([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; }) {}
};

}  // namespace fuzz
