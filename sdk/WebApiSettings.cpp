/*
 * Keeps the settings and their change counter behind one mutex; a set updates both in one critical
 * section, so no reader gets a half-copied setting.
 */
#include "sdk/WebApiSettings.h"

#include <mutex>

namespace Plx {
namespace {

std::mutex g_mutex;
WebApiSettings g_settings;
unsigned long long g_generation = 0;

}  // namespace

void setWebApiSettings(const WebApiSettings& settings) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_settings = settings;
  ++g_generation;
}

WebApiSettings webApiSettings() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_settings;
}

unsigned long long webApiSettingsGeneration() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_generation;
}

}  // namespace Plx
