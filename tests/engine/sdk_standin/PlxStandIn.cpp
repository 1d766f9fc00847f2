/*
 * Supplies the host name and host record that engine code asks of Plx, with values chosen by the
 * test. The engine_test and Plx functions share a few globals under one mutex: a test sets the
 * name, runs engine code, then reads what was recorded. An empty name makes both Plx calls fail.
 */
#include "tests/engine/sdk_standin/PlxStandIn.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/platform/net_resolver.h"
#include "engine/api/sdk_host_services.h"
#include "engine/platform/tecl_host_info.h"

namespace {

std::mutex g_mutex;
std::string g_name = "localhost";
// Nothing resets this count, so a test should compare it before and after.
int g_fill_calls = 0;
bool g_last_skip = false;

// No engine test sends a lookup or a broadcast off this machine.
const bool g_off_machine_switched_off = [] {
  const net_lookup_settings settings{0, 0};
  net_set_lookup_settings(&settings);
  return true;
}();

}  // namespace

namespace engine_test {

void set_local_host_name(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_name = name;
}

int fill_host_network_info_calls() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_fill_calls;
}

bool last_fill_skipped_address_lookup() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_last_skip;
}

}  // namespace engine_test

namespace Plx {

bool getLocalHostName(char* buffer, size_t length) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_name.empty()) return false;
  std::strncpy(buffer, g_name.c_str(), length);
  return true;
}

bool fillHostNetworkInfo(tecl_host_info* record) {
  std::lock_guard<std::mutex> guard(g_mutex);
  // Counted even when an empty name then makes the call fail.
  ++g_fill_calls;
  g_last_skip = (record->options & TECL_HOST_OPT_SKIP_IP_LOOKUP) != 0;
  std::snprintf(record->host_name, sizeof record->host_name, "%s", g_name.c_str());
  return !g_name.empty();
}

}  // namespace Plx
