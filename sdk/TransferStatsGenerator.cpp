#include "sdk/TransferStatsGenerator.h"

#include <json/writer.h>

namespace Plx {

void TransferStatsGenerator::setMember(const std::string& name, const std::string& text) { record_[name] = text; }

void TransferStatsGenerator::merge(const std::map<std::string, Json::Value>& members) {
  for (const auto& member : members) record_[member.first] = member.second;
}

Json::Value TransferStatsGenerator::getMember(const std::string& name) const {
  return record_.isMember(name) ? record_[name] : Json::Value();
}

std::string TransferStatsGenerator::toJsonText() {
  // By the whole name: the library's std::string overload stops at a NUL, which would keep the
  // member or remove another one.
  for (const std::string& name : omit) record_.removeMember(name.data(), name.data() + name.size(), nullptr);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, record_) + "\n";
}

}  // namespace Plx
