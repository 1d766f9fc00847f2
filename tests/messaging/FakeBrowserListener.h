#pragma once
// FakeBrowserListener: the browser websocket server as the messaging provider sees it. verify() plays
// a connection whose handshake completed (false when no handler is set); the port ranges and service
// hosts handed in are kept in order.

#include <mutex>
#include <string>
#include <vector>

#include "messaging/IBrowserListener.h"

class FakeBrowserListener : public IBrowserListener {
 public:
  void setVerifiedConnectionHandler(verified_handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  void setPortRange(const WSBrowserPortRange& range) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back(range);
  }
  void setServiceUrl(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.push_back(host);
  }

  bool verify(std::shared_ptr<IBrowserConnection> connection) {
    verified_handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    if (!handler) return false;
    handler(std::move(connection));
    return true;
  }
  bool hasHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(handler_);
  }
  std::vector<WSBrowserPortRange> ranges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
  }

 private:
  mutable std::mutex mutex_;
  verified_handler handler_;
  std::vector<WSBrowserPortRange> ranges_;
  std::vector<std::string> hosts_;
};
