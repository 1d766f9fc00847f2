#include "modules/AgentCommand.h"

Json::Value AgentCommand::getParam(const std::string& key) const {
  if (!params_.isObject()) return Json::Value();
  const Json::Value* member = params_.find(key.data(), key.data() + key.size());
  return member == nullptr ? Json::Value() : *member;
}

void AgentCommand::setParam(const std::string& key, const Json::Value& value) {
  if (!params_.isObject()) params_ = Json::Value(Json::objectValue);
  params_[key] = value;
}
