#pragma once
// The message of the exception of type E that a call throws, or "no exception".

#include <string>

template <typename E, typename F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}
