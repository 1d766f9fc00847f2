#pragma once
// The leftovers of saves that were killed before they ended: the temporary files of the whole-file
// replacements (AtomicFileWriter: ".<name>.tmp-<pid>-<count>-<hex>"), of the replacing copies
// (replaceWithCopy: ".<name>.copy-<pid>-<count>") and of the installation key file's creation
// ("installation.keys.new-<pid>-<6 characters>", and "installation.keys.new-<6 characters>" of
// earlier versions, which hold the whole key).
//
// removeStoreLeftovers removes, directly in `folder` (not below it), the regular files of exactly those
// names whose writer has ended: the process of the pid in the name no longer exists (a running
// writer's file is left alone, as its rename may still come). The earlier key files, without a pid,
// go once they are older than kUnnamedLeftoverAge. Nothing else is touched: a folder that is a link is
// not entered, links and other kinds of entries in it are left, and no file is opened. Returns the
// number of files removed; nothing throws.

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

constexpr std::chrono::seconds kUnnamedLeftoverAge{60};

std::size_t removeStoreLeftovers(const std::string& folder);

// Whether `name` is one of those leftovers' names; its writer's pid in `pid` (0 for none).
bool isStoreLeftoverName(const std::string& name, long& pid);

}  // namespace platform
