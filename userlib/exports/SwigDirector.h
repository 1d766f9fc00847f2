#pragma once
// The pieces that the callback-capable variants of the exported classes share (the variants
// themselves, SwigDirector_<Class>, are generated from the export table into userlib_exports.cpp):
//
// - Swig::Director: the empty marker base of every variant.
// - Swig::DirectorException: a std::exception that keeps its text in a string member.
// - Swig::DirectorPureVirtualException: what a variant throws when the user interface connected no
//   callback for a pure operation: "Attempt to invoke pure virtual method <Class>::<operation>".
//   Inside an exported call the wrapper reports it as an Application exception; on a library thread it
//   reaches the library code that made the call.

#include <exception>
#include <string>
#include <utility>

namespace Swig {

class Director {
 public:
  virtual ~Director() = default;
};

class DirectorException : public std::exception {
 public:
  explicit DirectorException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 protected:
  std::string text_;
};

class DirectorPureVirtualException : public DirectorException {
 public:
  // `method`: "<Class>::<operation>".
  explicit DirectorPureVirtualException(const char* method)
      : DirectorException(std::string("Attempt to invoke pure virtual method ") + method) {}
};

}  // namespace Swig
