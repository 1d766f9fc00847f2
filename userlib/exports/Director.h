#pragma once
// The callback layer of the classes that the desktop user interface implements. For each such class
// the generator writes a variant SwigDirector_<Class>, derived from the class and from the marker
// Swig::Director, that holds one user-interface callback per virtual operation (see export_table.txt,
// the "director" lines):
//
// - An operation whose callback is connected runs the callback; one without runs the class's own
//   implementation, or, for a pure operation, throws Swig::DirectorPureVirtualException with the text
//   "Attempt to invoke pure virtual method <Class>::<operation>".
// - Callbacks receive handles: a class argument's own address (a by-value argument's copy lives until
//   the callback returns), an enumeration as int32_t. A boolean result is any non-zero value; a text
//   result is copied at once, and a null one is reported as "null string" (ArgumentNull) and read as
//   the empty text.
// - Callback fields are atomics: a connect racing a call is well defined (either set is used).
//
// The helpers below are what the generated exports call.

#include <exception>
#include <string>

namespace Swig {

// Marks an object made by the user interface through a class's exported constructor.
class Director {};

class DirectorException : public std::exception {
 public:
  explicit DirectorException(std::string message) : swig_msg(std::move(message)) {}
  const char* what() const noexcept override { return swig_msg.c_str(); }

 protected:
  std::string swig_msg;
};

class DirectorPureVirtualException : public DirectorException {
 public:
  explicit DirectorPureVirtualException(const char* operation)
      : DirectorException(std::string("Attempt to invoke pure virtual method ") + operation) {}
};

}  // namespace Swig

namespace userlib {

// The variant behind `object`, for the exports that reach an operation only through the callback
// layer. Throws Swig::DirectorException "not a callback object" for an object of the class that the
// user interface did not make through the exported constructor.
template <typename Variant, typename Base>
Variant& callbackLayer(Base* object) {
  auto* const variant = dynamic_cast<Variant*>(object);
  if (variant == nullptr) throw Swig::DirectorException("not a callback object");
  return *variant;
}

// Stores the callbacks in the variant behind `object`; nothing for any other object (null included).
template <typename Variant, typename Base, typename... Callbacks>
void connectCallbacks(Base* object, Callbacks... callbacks) noexcept {
  if (auto* const variant = dynamic_cast<Variant*>(object)) variant->connect(callbacks...);
}

// A text callback's result: a copy of the text; null reports "null string" and gives "".
std::string textFromCallback(const char* text);

}  // namespace userlib
