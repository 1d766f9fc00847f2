#pragma once
// The statistics record of one publication being built: a JSON object and the member names to leave
// out. Built anew for every publication on the transfer's run thread; not shared, no locks.

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace Plx {

class TransferStatsGenerator {
 public:
  virtual ~TransferStatsGenerator() = default;

  void setMember(const std::string& name, const std::string& text);
  // Sets every member of a builder's map, replacing members of the same name.
  void merge(const std::map<std::string, Json::Value>& members);
  // A copy of the member, or the null value.
  Json::Value getMember(const std::string& name) const;

  // Removes the omitted members for good (names compared exactly), then writes the object on one
  // line: no white space, members in ascending byte order, a LF at the end.
  std::string toJsonText();

  std::vector<std::string> omit;

 private:
  Json::Value record_{Json::objectValue};
};

}  // namespace Plx
