#pragma once
// WSBrowserPortRange: the local ports on which the browser websocket server may listen, and the JSON
// setting they came from. A setting {"range": N, "ports": [p1, p2, ...]} stands for N consecutive ports
// from each start port, in the setting's order (not sorted, duplicates kept).
//
// Settings come from the web page, so the list only ever holds ports of the unprivileged window
// 1024-65535: the part of a range outside it is left out (a range that would run past 65535 stops
// there and never wraps to the low ports; a start port above 65535 is left out, not cut to 16 bits), a
// "range" above 65535 makes the setting unusable, and the list holds at most kMaxPorts ports (the rest
// are left out with one debug line).
//
// No operation throws: a setting without "range" and "ports", a "range" of 0, "ports" that is not an
// array or a member that is not an unsigned integer gives a debug line (except invalid JSON text) and
// false. fromJson stores the setting before it expands it, so a setting with both members is kept even
// when its expansion fails; a bad element leaves the ports of the elements before it in the list.
//
// A plain value without a lock: copies copy the ports, the cursor and the setting and share the logger.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "logging/Logger.h"

class WSBrowserPortRange {
 public:
  static constexpr std::uint16_t kLowestPort = 1024;
  static constexpr std::size_t kMaxPorts = 1000;

  WSBrowserPortRange();

  // Stores the setting when it is an object with "range" and "ports", then answers setFromJson.
  bool fromJson(const Json::Value& setting);
  // Parses the text (comments allowed; invalid JSON answers false without a log line), then fromJson.
  bool fromJsonText(const std::string& text);
  // Rebuilds the list from "range" and "ports"; the list is emptied only once both are usable.
  bool setFromJson(Json::Value setting);

  bool isEmpty() const { return ports_.empty(); }
  bool contains(std::uint16_t port) const;
  // True when `other` holds other ports: another count, or other ports once both lists are sorted.
  bool isValid(const WSBrowserPortRange& other) const;
  bool hasSamePorts(const WSBrowserPortRange& other) const { return !isValid(other); }

  // The cursor at the last port (0 for an empty list), so that a walk finds no further port.
  void updateCount();

  Json::Value getSetting() const { return setting_; }
  const std::vector<std::uint16_t>& getPorts() const { return ports_; }
  // The port at `index`; 0 past the end.
  std::uint16_t portAt(std::size_t index) const { return index < ports_.size() ? ports_[index] : 0; }
  // The list as a one-line JSON array ended by a line feed, for log lines.
  std::string toJson() const;

  // Takes every entry of `port` out of the list (the setting stays as it was) and puts the cursor on
  // the first entry; true when there was one.
  bool removePort(std::uint16_t port);

  // Append ports (inside the window, up to kMaxPorts) without emptying the list first.
  void addRange(std::uint16_t count, std::uint16_t start);
  void addPort(std::uint16_t port);
  // `range` ports from each element of `startPorts`; a JSON error leaves the call (setFromJson catches).
  void expandPorts(std::uint16_t range, const Json::Value& startPorts);

  // Index of the port being tried; the browser server walks the list with it.
  std::uint16_t cursor = 0;

 private:
  // Appends ports start .. start + count - 1 that lie inside the window (start may be above 65535).
  void appendWindow(std::uint64_t start, std::uint64_t count);

  std::vector<std::uint16_t> ports_;
  Json::Value setting_;
  bool capLogged_ = false;
  LoggerPtr log_;
};
