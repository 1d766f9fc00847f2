#pragma once
// The process-wide registry through which modules find each other: a map from the run-time type name
// of a type ("class " and the demangled name, such as "class IJsonConfig") to the object registered as
// that type. It does not own the objects. A mutex guards the map, so lookups may run on any thread;
// an object must stay alive while it is registered.
//
// Header-only, so that the subsystems below the module framework can register and resolve without
// linking it.

#include <map>
#include <mutex>
#include <string>

#include "platform/RuntimeErrors.h"
#include "platform/TypeName.h"

class ServiceContainer {
 public:
  // The key of T: "class " followed by T's demangled name.
  template <typename T> static const std::string& typeKey() {
    static const std::string key = "class " + platform::demangledTypeName(typeid(T));
    return key;
  }

  // Registers `object` as a T (the T sub-object of an object with several bases); replaces an entry
  // of the same type.
  template <typename T> static void registerInstance(T* object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[typeKey<T>()] = static_cast<void*>(object);
  }

  // The object registered as T; throws std::out_of_range "invalid map<K, T> key" when there is none.
  template <typename T> static T* resolve() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.entries.find(typeKey<T>());
    if (found == r.entries.end()) platform::throwInvalidMapKey();
    return static_cast<T*>(found->second);
  }

  template <typename T> static bool isRegistered() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.entries.count(typeKey<T>()) != 0;
  }

  // Erases the entry of T; an absent one is no error.
  template <typename T> static void unregister() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.erase(typeKey<T>());
  }

  static void clear() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.clear();
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::map<std::string, void*> entries;
  };

  static Registry& registry() {
    // Never destroyed: modules may be resolved while static objects of other files are torn down.
    static Registry* instance = new Registry;
    return *instance;
  }
};
