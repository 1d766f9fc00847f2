#pragma once
// The command lines of the stand-in programs under tests/: "--name value" pairs only, in order, and
// the frame of their main: a bad command line or file (std::invalid_argument) prints
// "<program>: <reason>" on standard error and exits 2, any other failure the same with 1.

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

inline OptionPairs optionPairs(int argc, char** argv) {
  OptionPairs pairs;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0) throw std::invalid_argument("not an option: " + name);
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
    pairs.emplace_back(name, argv[i + 1]);
  }
  return pairs;
}

template <typename Body>
int runStandIn(const char* program, Body body) {
  try {
    return body();
  } catch (const std::invalid_argument& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 1;
  }
}
