/*
 * Fills the host record in steps that feed each other: the local IPv4 address selects the
 * interface, and the interface's name selects its link-layer entry. A failed address or host name
 * lookup is only logged, but a missing interface list or match ends the call with 0, before the
 * architecture and system release are filled.
 */
#include "engine/platform/tecl_host_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/net_local_host.h"
#include "engine/platform/net_resolve.h"
#include "engine/platform/net_resolver.h"
#include "engine/platform/str_copy.h"

namespace {

// Shared by the whole process without a lock, so it must not change while another thread fills a
// record.
std::string g_os_release_path = "/etc/os-release";

void log_line(const tecl_callbacks* callbacks, const char* text) {
  if (callbacks != nullptr && callbacks->log.function != nullptr) {
    callbacks->log.function(callbacks->log.user_data, "%s", text);
  }
}

// N is deduced from the array, so the limit is the field's own size; a plain pointer does not
// compile here.
template <size_t N>
void copy_text(char (&field)[N], const char* text) {
  str_copy(field, N, text);
}

// Six bytes such as 02 42 ac 11 00 02 give "02:42:ac:11:00:02", 17 characters plus the NUL. In a
// smaller buffer the text is cut and the loop stops once used reaches size; size must be at least
// 1.
void format_mac(const unsigned char* bytes, int length, char* out, size_t size) {
  if (length > 6) length = 6;
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < length && used < size; ++i) {
    used += static_cast<size_t>(std::snprintf(out + used, size - used, i ? ":%02x" : "%02x", bytes[i]));
  }
}

// A value of an os-release line: the text after '=', without its enclosing quotes.
std::string release_value(const char* line, size_t name_length) {
  std::string value(line + name_length);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  // The line end has to be gone by now, or back() would not see the closing quote. A lone or
  // unmatched quote is kept.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

void read_os_release(tecl_host_info* record, const tecl_callbacks* callbacks) {
  std::FILE* file = std::fopen(g_os_release_path.c_str(), "re");
  if (file == nullptr) {
    log_line(callbacks, "Unable to read OS name and version information\n");
    return;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The 12 characters compared include the '=', so the same number marks where the value starts.
    // If a name occurs twice, the later line wins.
    if (std::strncmp(line, "PRETTY_NAME=", 12) == 0) copy_text(record->os_name, release_value(line, 12).c_str());
    if (std::strncmp(line, "VERSION_ID=", 11) == 0) copy_text(record->os_version, release_value(line, 11).c_str());
  }
  std::fclose(file);
}

}  // namespace

void tecl_set_os_release_path(const char* path) { g_os_release_path = path ? path : "/etc/os-release"; }

int32_t tecl_get_host_info(tecl_host_info* record, const tecl_callbacks* callbacks) {
  if (record == nullptr) return 0;
  copy_text(record->mac_address, "00:00:00:00:00:00");

  // Stays 0 when the lookup is skipped or fails; the search below then matches only an interface
  // whose address is 0.0.0.0.
  uint32_t ours = 0;  // network order
  if (record->options & TECL_HOST_OPT_SKIP_IP_LOOKUP) {
    log_line(callbacks, "Skipping call to 'getlocalhostaddr()' as configured\n");
  } else {
    sockaddr_storage address{};
    if (getlocalhostaddr(2, 0, reinterpret_cast<sockaddr*>(&address)) == 1) {
      char text[NET_ADDRESS_TEXT_SIZE];
      if (net_sockaddr_text(reinterpret_cast<sockaddr*>(&address), text) == 0) copy_text(record->address, text);
      ours = reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr;
    } else {
      log_line(callbacks, "Failed to retrieve the local host IP address\n");
    }
  }

  char name[TECL_HOST_NAME_SIZE + 1] = {};
  if (net_get_local_host_name(name)) {
    copy_text(record->host_name, name);
  } else {
    log_line(callbacks, "Failed to resolve the local host name\n");
  }

  ifaddrs* list = nullptr;
  if (net_sys_getifaddrs(&list) != 0) {
    log_line(callbacks, "Failed to retrieve the IP addresses table\n");
    return 0;
  }
  const char* interface = nullptr;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == ours) {
      interface = entry->ifa_name;
      break;
    }
  }
  if (interface == nullptr) {
    if (callbacks != nullptr && callbacks->log.function != nullptr) {
      callbacks->log.function(callbacks->log.user_data, "Unable to match our ip '%d' to a network interface\n",
                              static_cast<int32_t>(ours));
    }
    net_sys_freeifaddrs(list);
    return 0;
  }
  copy_text(record->adapter_name, interface);
  // The list holds a separate entry for each address family, so a second pass looks for the
  // AF_PACKET entry of the same name. Without one, or with a zero length, the MAC address keeps
  // its zeros.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (std::strcmp(entry->ifa_name, interface) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen > 0) format_mac(link->sll_addr, link->sll_halen, record->mac_address, sizeof record->mac_address);
    break;
  }
  // The interface name points into this list, so it must not be used after this call.
  net_sys_freeifaddrs(list);

  const char* architecture = std::getenv("PROCESSOR_ARCHITECTURE");
  if (architecture != nullptr && architecture[0] != '\0') {
    copy_text(record->processor_architecture, architecture);
  } else {
    utsname system{};
    if (uname(&system) == 0) copy_text(record->processor_architecture, system.machine);
  }
  read_os_release(record, callbacks);
  return 1;
}
