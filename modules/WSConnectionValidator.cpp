/*
 * Decides whether a peer's address is one that "localhost" resolves to. Resolver texts and peer
 * texts both go through parseAddress into the same binary form, so the set compares bytes and not
 * spellings: "::1" and "0:0:0:0:0:0:0:1" are one entry. The set may be filled ahead by init or by
 * the first isLocal, which then waits for the resolver; as long as the set is not empty, later
 * calls just look the address up.
 */
#include "modules/WSConnectionValidator.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <tuple>

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1";

}  // namespace

// std::set takes two addresses as equal when neither sorts before the other, so each field has to
// take part: without scope, fe80::1%2 and fe80::1%3 would be one entry.
bool WSConnectionValidator::Address::operator<(const Address& other) const {
  return std::tie(v6, bytes, scope) < std::tie(other.v6, other.bytes, other.scope);
}

bool WSConnectionValidator::Address::operator==(const Address& other) const {
  return v6 == other.v6 && bytes == other.bytes && scope == other.scope;
}

WSConnectionValidator::WSConnectionValidator(Resolver resolver)
    : log_(logger::get_logger("WSConnectionValidator")), resolver_(std::move(resolver)) {
  if (!resolver_) resolver_ = [](const std::string& host) { return resolveHost(host, true); };
}

void WSConnectionValidator::init() { addHostAddresses("localhost"); }

void WSConnectionValidator::addHostAddresses(const std::string& host) {
  try {
    for (const std::string& text : resolver_(host)) {
      const Address address = parseAddress(text);
      set_.insert(address);
      if (log_->is_enabled(logger::trace)) log_->trace("Added ", addressText(address), " to local host set");
    }
  } catch (const std::exception& e) {
    // Addresses from earlier calls go too, and a text that parseAddress refuses leads here just
    // like a failed lookup. An empty answer raises no error, so it adds nothing, not even the
    // default.
    set_.clear();
    log_->warning("Only adding default address: ", kDefaultAddress,
                  ". Failed to initialize local IP address set with error: \"", e.what(), "\"");
    set_.insert(parseAddress(kDefaultAddress));
  }
}

bool WSConnectionValidator::isLocal(const std::string& address) {
  if (set_.empty()) addHostAddresses("localhost");
  return set_.count(parseAddress(address)) != 0;
}

std::vector<std::string> WSConnectionValidator::addresses() const {
  std::vector<std::string> texts;
  for (const Address& address : set_) texts.push_back(addressText(address));
  return texts;
}

std::vector<std::string> WSConnectionValidator::resolveHost(const std::string& host, bool addressConfigured) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = addressConfigured ? AI_ADDRCONFIG : 0;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (rc != 0) {
    // EAI_SYSTEM says that the cause is in errno; the other codes have their own texts.
    const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw std::system_error(std::make_error_code(std::errc::host_unreachable), "resolve: " + reason);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(results, &::freeaddrinfo);
  std::vector<std::string> texts;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    Address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      // The bytes stay in network order, so comparing them sorts by value, and the twelve unused
      // ones stay zero.
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
      address.scope = in6->sin6_scope_id;
    } else {
      continue;
    }
    texts.push_back(addressText(address));
  }
  return texts;
}

WSConnectionValidator::Address WSConnectionValidator::parseAddress(const std::string& text) {
  Address address;
  std::string host = text;
  std::string scope;
  const auto percent = text.find('%');
  if (percent != std::string::npos) {
    host = text.substr(0, percent);
    scope = text.substr(percent + 1);
  }
  in6_addr in6{};
  if (::inet_pton(AF_INET6, host.c_str(), &in6) == 1) {
    address.v6 = true;
    std::memcpy(address.bytes.data(), &in6, 16);
    if (!scope.empty()) {
      char* end = nullptr;
      // strtoul sets errno on overflow but does not reset it, so an old ERANGE would spoil a good
      // number.
      errno = 0;
      const unsigned long number = std::strtoul(scope.c_str(), &end, 10);
      // "2" is taken as a number; a text with other characters, or a number above 32 bits, is
      // tried as an interface name, where index 0 means there is none.
      if (*end == '\0' && errno == 0 && number <= 0xFFFFFFFFul) {
        address.scope = static_cast<std::uint32_t>(number);
      } else {
        address.scope = ::if_nametoindex(scope.c_str());
        if (address.scope == 0) throw std::system_error(std::make_error_code(std::errc::invalid_argument), text);
      }
    }
    return address;
  }
  in_addr in{};
  if (percent == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &in) == 1) {
    std::memcpy(address.bytes.data(), &in, 4);
    return address;
  }
  throw std::system_error(std::make_error_code(std::errc::invalid_argument), text);
}

std::string WSConnectionValidator::addressText(const Address& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!address.v6) {
    ::inet_ntop(AF_INET, address.bytes.data(), buffer, sizeof buffer);
    return buffer;
  }
  ::inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
  std::string text = buffer;
  // Scope 0 is left out, so parseAddress reads the text back to an equal address.
  if (address.scope != 0) text += "%" + std::to_string(address.scope);
  return text;
}
