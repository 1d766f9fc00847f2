// Fuzz target for the texts a transfer takes from its host: the servers JSON, the file encryption
// configuration and the files list.
//   - parseServers either fails with the documented exceptions or gives servers whose written form
//     reads back (for ASCII input) as the same hosts, relays and certificates;
//   - FileCryptConfig::parse fails only with std::runtime_error;
//   - every name that splitting the text gives, and that the files form can carry, comes back
//     exactly from joining and splitting again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/ServerList.h"
#include "sdk/TransferImpl.h"
#include "sdk/TransferVariableTable.h"

namespace {

const std::string kSeparator = "\\\\n";

bool carriable(const std::string& name) {
  if (name.empty() || name.find('\n') != std::string::npos || name.find(kSeparator, 1) != std::string::npos) {
    return false;
  }
  return name.compare(0, kSeparator.size(), kSeparator) != 0 || name.size() > kSeparator.size();
}

void servers(const std::string& text) {
  std::vector<Plx::Server> first;
  try {
    first = Plx::parseServers(text);
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  }
  const std::string written = Plx::serializeServers(first);
  // The JSON writer re-encodes bytes that are not valid UTF-8, so only ASCII input must come back.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return;
  }
  const std::vector<Plx::Server> second = Plx::parseServers(written);
  if (second.size() != first.size()) std::abort();
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (second[i].getHost() != first[i].getHost() || second[i].getRelays() != first[i].getRelays()) std::abort();
    if (second[i].getCaCertificate() != Plx::TransferImpl::normalizePemText(first[i].getCaCertificate())) std::abort();
  }
}

void cryptConfig(const std::string& text) {
  Plx::FileCryptConfig config;
  try {
    config.parse(text);
  } catch (const std::runtime_error&) {
  }
}

void files(const std::string& text) {
  std::vector<std::string> names;
  for (const std::string& name : Plx::TransferVariableTable::splitFiles(text)) {
    if (carriable(name)) names.push_back(name);
  }
  if (Plx::TransferVariableTable::splitFiles(Plx::TransferVariableTable::joinFiles(names)) != names) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  servers(text);
  cryptConfig(text);
  files(text);
  return 0;
}
