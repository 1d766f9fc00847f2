/*
 * Brings the process-wide engine services up and down and hands out the HTTP helper. create and
 * cleanup wrap initialize and terminate and keep g_created, which attachThread checks before it
 * reloads the host list. A second flag, g_initialized, lets repeated calls pass without doing the
 * work again.
 */
#include "sdk/TransferLibrary.h"

#include <atomic>

#include "engine/api/tecl_startup.h"
#include "engine/platform/msg_catalog.h"
#include "engine/platform/sys_thread.h"
#include "sdk/CppHttpHelper.h"
#include "sdk/NetworkInfoProvider.h"

namespace Plx {
namespace {

std::atomic<bool> g_created{false};      // the library object: create ran, cleanup has not
std::atomic<bool> g_initialized{false};  // the start-up ran and was not undone
std::atomic<HttpHelper*> g_defaultHelper{nullptr};
std::atomic<HttpHelper*> g_installedHelper{nullptr};

}  // namespace

void TransferLibrary::create() {
  g_created.store(true);
  initialize();
}

void TransferLibrary::cleanup() {
  terminate();
  g_created.store(false);
}

void TransferLibrary::attachThread() {
  if (!g_created.load()) throw TransferLibraryNotInitializedError();
  reloadHostInfo();
}

void TransferLibrary::initialize() {
  bool expected = false;
  // The flag turns true before the work starts, so a second caller returns at once, even while the
  // first is still starting up.
  if (!g_initialized.compare_exchange_strong(expected, true)) return;
  sys_thread_register();
  sock_service_init();
  tecl_global_init();
  msg_catalog_init();
  if (g_defaultHelper.load() == nullptr) g_defaultHelper.store(new CppHttpHelper());
  createNetworkInfoProvider();
  net_load_host_list(nullptr, 1);
}

void TransferLibrary::terminate() {
  if (!g_initialized.exchange(false)) return;
  sock_service_term();
  tecl_global_term();
  msg_catalog_free();
  // The pointer is cleared before the delete, so getHttpHelper stops handing it out first.
  delete g_defaultHelper.exchange(nullptr);
  destroyNetworkInfoProvider();
}

void TransferLibrary::reloadHostInfo() {
  // This must be asked before registering, since afterwards the thread would appear to have had a
  // slot all along.
  const bool hadSlot = sys_thread_self() >= 0;
  if (sys_thread_register() < 0) return;
  net_load_host_list(nullptr, 1);
  if (!hadSlot) sys_thread_unregister();
}

void setHttpHelper(HttpHelper* helper) { g_installedHelper.store(helper); }

HttpHelper* getHttpHelper() {
  HttpHelper* installed = g_installedHelper.load();
  return installed != nullptr ? installed : g_defaultHelper.load();
}

std::string libraryVersion() { return "1.0"; }

}  // namespace Plx
