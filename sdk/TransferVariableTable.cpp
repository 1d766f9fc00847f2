/*
 * Wraps the engine's property table in std::string calls and builds the composite values the
 * engine reads. Writes go through set or replace, which differ in what an empty value does: set
 * ignores it, replace deletes the property. The table is made in the constructor and freed in the
 * destructor, so a pointer from table() must not outlive the object.
 */
#include "sdk/TransferVariableTable.h"

#include <new>

#include "engine/platform/prop_files.h"
#include "engine/platform/prop_table.h"

namespace Plx {
namespace {

const std::string kFilesSeparator = "\\\\n";  // backslash, backslash, 'n'

std::string fullKey(const char* suffix) { return std::string(PROP_ENGINE_PREFIX) + suffix; }

}  // namespace

TransferVariableTable::TransferVariableTable() : table_(prop_table_create()) {
  if (table_ == nullptr) throw std::bad_alloc();
}

TransferVariableTable::~TransferVariableTable() { prop_table_free(table_); }

void TransferVariableTable::set(const std::string& key, const std::string& value) {
  if (!key.empty() && !value.empty()) prop_set(table_, key.c_str(), value.c_str());
}

void TransferVariableTable::replace(const std::string& key, const std::string& value) {
  if (key.empty()) return;
  if (value.empty()) {
    prop_remove(table_, key.c_str());
  } else {
    prop_set(table_, key.c_str(), value.c_str());
  }
}

std::string TransferVariableTable::get(const std::string& key) const {
  // An empty key is not looked up; it reads as absent, just as set drops it.
  const char* value = key.empty() ? nullptr : prop_get(table_, key.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

bool TransferVariableTable::has(const std::string& key) const {
  return !key.empty() && prop_get(table_, key.c_str()) != nullptr;
}

void TransferVariableTable::setAll(const std::map<std::string, std::string>& properties) {
  for (const auto& [key, value] : properties) set(key, value);
}

void TransferVariableTable::setServers(const std::string& json) { set(fullKey("servers"), json); }

void TransferVariableTable::setMode(bool download) { set(fullKey("mode"), download ? "RECEIVE" : "SEND"); }

void TransferVariableTable::setFiles(const std::vector<std::string>& files) {
  const std::string key = fullKey("files");
  // The first list wins: a files property already present, for example from setAll, stays as it
  // is.
  if (files.empty() || has(key)) return;
  set(key, joinFiles(files));
}

prop_table* TransferVariableTable::copyTable() const { return prop_table_copy(table_); }

std::string TransferVariableTable::joinFiles(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& name : files) {
    // An empty name would add a bare separator, so it is dropped: "a", "", "b" become a\\nb\\n.
    if (name.empty()) continue;
    text += name;
    text += kFilesSeparator;
  }
  return text;
}

std::vector<std::string> TransferVariableTable::splitFiles(const std::string& text) {
  std::vector<std::string> entries;
  int32_t length = 0;
  // The reader returns where the next entry starts, or null at the end, while at still marks the
  // entry being copied.
  for (const char *at = text.c_str(), *next; (next = prop_next_files_entry(at, nullptr, &length)) != nullptr; at = next) {
    if (length > 0) entries.emplace_back(at, static_cast<std::size_t>(length));
  }
  return entries;
}

}  // namespace Plx
