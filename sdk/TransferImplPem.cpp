// TransferImpl::normalizePemText, in a file of its own so that the servers JSON code links without
// the rest of the transfer.

#include <algorithm>

#include "sdk/TransferImpl.h"

namespace Plx {
namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string TransferImpl::normalizePemText(const std::string& text) {
  std::string result = text;
  replaceAll(result, "\\n", "\n");
  replaceAll(result, "\\r", "");
  result.erase(std::remove(result.begin(), result.end(), '\r'), result.end());
  return result;
}

}  // namespace Plx
