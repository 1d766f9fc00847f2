/*
 * Expands a JSON port setting into a flat list of ports and answers questions about that list.
 * Text is parsed and passed to fromJson, which stores the setting and gives a copy to setFromJson;
 * once "range" and "ports" are usable, the old list is emptied and expandPorts fills it again.
 * Additions of single ports and ranges take the same last step, appendWindow, which alone puts
 * ports into the list and so keeps the window and the cap.
 */
#include "modules/WSBrowserPortRange.h"
#include "config/JsonValueHelper.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

WSBrowserPortRange::WSBrowserPortRange() : log_(logger::get_logger("WSBrowserPortRange")) {}

bool WSBrowserPortRange::fromJson(const Json::Value& setting) {
  if (!setting.isObject() || !setting.isMember("range") || !setting.isMember("ports")) {
    if (log_->is_enabled(logger::debug)) log_->debug("Cannot set websocket config: incomplete infomation");
    return false;
  }
  setting_ = setting;
  return setFromJson(setting);
}

bool WSBrowserPortRange::fromJsonText(const std::string& text) {
  Json::Value setting;
  if (!JsonValueHelper::parseText(text, setting, true)) return false;
  return fromJson(setting);
}

// The copy matters: operator[] on a non-const value adds a null member when "ports" is absent, and
// this adds it to the copy, not to the caller's setting.
bool WSBrowserPortRange::setFromJson(Json::Value setting) {
  try {
    // A JSON error of any member (negative, above 32 bits, text, array, object) leaves by the catch.
    const Json::UInt range = setting.get("range", 0).asUInt();
    if (range == 0 || range > 0xFFFF) return false;
    const Json::Value& startPorts = setting["ports"];
    if (!startPorts.isArray()) return false;
    ports_.clear();
    capLogged_ = false;
    expandPorts(static_cast<std::uint16_t>(range), startPorts);
    return true;
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug)) log_->debug("Failed to parse websocket configuration: ", e.what());
    return false;
  }
}

bool WSBrowserPortRange::contains(std::uint16_t port) const {
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

bool WSBrowserPortRange::isValid(const WSBrowserPortRange& other) const {
  if (ports_.size() != other.ports_.size()) return true;
  std::vector<std::uint16_t> mine = ports_;
  std::vector<std::uint16_t> theirs = other.ports_;
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  return mine != theirs;
}

bool WSBrowserPortRange::removePort(std::uint16_t port) {
  const auto end = std::remove(ports_.begin(), ports_.end(), port);
  if (end == ports_.end()) return false;
  ports_.erase(end, ports_.end());
  // The entries behind a removed one move forward, so the old index could name another port or lie
  // past the end.
  cursor = 0;
  return true;
}

void WSBrowserPortRange::updateCount() {
  cursor = ports_.empty() ? 0 : static_cast<std::uint16_t>(ports_.size() - 1);
}

std::string WSBrowserPortRange::toJson() const {
  Json::Value list(Json::arrayValue);
  for (std::uint16_t port : ports_) list.append(port);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, list) + "\n";
}

void WSBrowserPortRange::addRange(std::uint16_t count, std::uint16_t start) { appendWindow(start, count); }

void WSBrowserPortRange::addPort(std::uint16_t port) { appendWindow(port, 1); }

void WSBrowserPortRange::expandPorts(std::uint16_t range, const Json::Value& startPorts) {
  // Elements after the cap are still converted, so a bad one there makes the setting fail although
  // it would add no port.
  for (const Json::Value& start : startPorts) appendWindow(start.asUInt(), range);
}

void WSBrowserPortRange::appendWindow(std::uint64_t start, std::uint64_t count) {
  const std::uint64_t first = std::max<std::uint64_t>(start, kLowestPort);
  // With a count of 10, start 1020 gives 1024 to 1029, start 65530 gives 65530 to 65535, and start
  // 70000 gives nothing because first is already beyond end.
  const std::uint64_t end = std::min<std::uint64_t>(start + count, 0x10000);  // one past the last port
  for (std::uint64_t port = first; port < end; ++port) {
    if (ports_.size() >= kMaxPorts) {
      if (!capLogged_ && log_->is_enabled(logger::debug))
        log_->debug("Websocket port list capped at ", kMaxPorts, " ports");
      capLogged_ = true;
      return;
    }
    ports_.push_back(static_cast<std::uint16_t>(port));
  }
}
