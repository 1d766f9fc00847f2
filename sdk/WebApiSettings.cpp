#include "sdk/WebApiSettings.h"

#include <mutex>

namespace Plx {
namespace {

std::mutex g_mutex;
WebApiSettings g_settings;

}  // namespace

void setWebApiSettings(const WebApiSettings& settings) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_settings = settings;
}

WebApiSettings webApiSettings() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_settings;
}

}  // namespace Plx
