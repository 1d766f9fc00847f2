#pragma once
// NetworkFolderListener: relays the desktop's network connectivity reports to the pipeline of one
// watched folder that lies on a network share, so that its folder monitor stops while the share is
// away and starts again when it is back. It polls nothing and keeps no connectivity state.
//
// - listen(): when isNetworkFolder() says yes, subscribes to the user command "Network connectivity
//   changed" (type 18) on the process's IEventNotifier (ServiceContainer); otherwise nothing, for the
//   listener's whole life. A second listen() while subscribed changes nothing.
// - Each such command, on the notifier's delivery thread: "networkisconnected" exactly "true" is a
//   broadcast of signal 4 (connected) of the folder's pool, any other value or none one of signal 5
//   (disconnected), neither with a value. Every command is relayed, two "true" in a row included; a
//   pool without the signal takes the broadcast without a report.
// - stop(): removes the subscription (from the notifier it was made on); when it returns no relay is
//   running and none follows. Nothing when not subscribed. The destructor stops.
//
// listen() and stop() come from the owner's thread, one after the other.

#include <cstdint>
#include <memory>

#include "common/FilePath.h"
#include "modules/base/IEventNotifier.h"

namespace ts {
namespace ptl {
class BroadcastSignalPool;
}
}  // namespace ts

class NetworkFolderListener {
 public:
  static constexpr std::uint32_t kConnectedSignal = 4;
  static constexpr std::uint32_t kDisconnectedSignal = 5;

  NetworkFolderListener(fileops::FilePath folder, std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool);
  NetworkFolderListener(const NetworkFolderListener&) = delete;
  NetworkFolderListener& operator=(const NetworkFolderListener&) = delete;
  virtual ~NetworkFolderListener();

  void listen();
  virtual void stop();
  virtual bool isNetworkFolder() = 0;

  bool isListening() const { return notifier_ != nullptr; }

 protected:
  virtual void subscribe();
  virtual void notifyConnected();
  virtual void notifyDisconnected();
  void onConnectivityChanged(const UserCommandMessage& message);

  const fileops::FilePath folder_;
  const std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool_;

 private:
  IEventNotifier* notifier_ = nullptr;  // the notifier subscribed to; none while not subscribed
  SubscriptionId subscription_;
};
