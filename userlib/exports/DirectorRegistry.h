#pragma once
// Which handles designate callback-capable variants (SwigDirector_<Class>), and of which class. Each
// variant enters its handle (its address as the exported class) when it is made and takes it out when
// it is destroyed, so a handle is tested without touching the object it claims to be: a handle of
// another class, or of an object already gone, is simply not found.
//
// - director<D>(object): the variant D behind `object`; throws std::runtime_error "not a callback
//   object" when `object` is not one (the exports that reach an operation through the callback layer
//   report that as an Application exception and return their neutral result).
// - connectDirector<D>(object, callbacks...): stores the callbacks in the variant D behind `object`;
//   another handle changes nothing and reports nothing.
//
// Thread-safe: one mutex over the table, held only for its own lookups and changes.

#include <stdexcept>
#include <typeinfo>

namespace userlib {

void registerDirector(const void* handle, const std::type_info& variant);
void unregisterDirector(const void* handle);
bool isDirector(const void* handle, const std::type_info& variant);

template <typename Director, typename Base>
Director* director(Base* object) {
  if (!isDirector(object, typeid(Director))) throw std::runtime_error("not a callback object");
  return static_cast<Director*>(object);
}

template <typename Director, typename Base, typename... Callbacks>
void connectDirector(Base* object, Callbacks... callbacks) noexcept {
  if (isDirector(object, typeid(Director))) static_cast<Director*>(object)->swigConnect(callbacks...);
}

}  // namespace userlib
