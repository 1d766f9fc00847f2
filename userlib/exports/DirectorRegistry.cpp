/*
 * Keeps a process-wide table from object address to the exact variant type, so a handle can be
 * checked by lookup alone. Registration, removal and queries all lock the same mutex.
 */
#include "userlib/exports/DirectorRegistry.h"

#include <map>
#include <mutex>
#include <typeindex>

namespace userlib {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<const void*, std::type_index> variants;
};

Registry& registry() {
  // Never destroyed: a variant may be destroyed while static objects are torn down.
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void registerDirector(const void* handle, const std::type_info& variant) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Overwrites an existing entry, so a reused address takes the type of its newest object.
  r.variants.insert_or_assign(handle, std::type_index(variant));
}

void unregisterDirector(const void* handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.variants.erase(handle);
}

bool isDirector(const void* handle, const std::type_info& variant) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.variants.find(handle);
  // The type must match exactly; a handle registered as another variant gives false.
  return found != r.variants.end() && found->second == std::type_index(variant);
}

}  // namespace userlib
