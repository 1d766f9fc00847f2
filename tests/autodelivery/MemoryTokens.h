#pragma once
// MemoryTokens: the configuration with its watched-folder tokens in memory (`tokens`, auto-delivery
// id to token), for the targets that drive the auto-delivery module with any input: the store's own
// file handling is the configuration tests' and fuzz target's. Every other setting is JsonConfig's
// default (it has no file).

#include <map>
#include <string>

#include "common/FilePath.h"
#include "config/JsonConfig.h"

class MemoryTokens : public JsonConfig {
 public:
  MemoryTokens() : JsonConfig(fileops::FilePath()) {}

  bool addToken(const std::string& id, const std::string& token) override {
    if (id.empty() || token.empty()) return false;
    tokens[id] = token;
    return true;
  }
  std::string getToken(const std::string& id) const override {
    const auto found = tokens.find(id);
    return found == tokens.end() ? std::string() : found->second;
  }
  bool removeToken(const std::string& id) override { return tokens.erase(id) != 0; }
  std::map<std::string, std::string> getTokens() const override { return tokens; }
  bool hasTokens() const override { return !tokens.empty(); }
  bool hasToken(const std::string& token) const override {
    for (const auto& entry : tokens)
      if (entry.second == token) return true;
    return false;
  }

  std::map<std::string, std::string> tokens;
};
