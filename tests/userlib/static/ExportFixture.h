#pragma once
// The classes and functions behind the fixture export table (fixture_table.txt): small stand-ins on
// which the generated wrappers of every form, argument kind, result kind and guard can be called and
// observed, including the kinds that no library row uses yet.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace userlib_fixture {

struct Base {
  static constexpr std::int64_t KIND = 1099511627776;  // beyond 32 bits
  static constexpr const char* NAME = "base";           // a constant of the constants table

  Base() = default;
  explicit Base(std::string text) : label(std::move(text)) {}
  virtual ~Base() = default;

  std::string label;
};

struct Derived : Base {
  Derived(const std::string& text, std::int32_t value) : Base(text), number(value) {}

  std::int32_t number = 0;
};

// A class of callback slots: a text of its own, a protected boolean, a pure one; and what its variant's
// destructor runs first, counted so that a test sees it ran while the object was still whole.
class Handler {
 public:
  virtual ~Handler() { destroyedWhole += stopped ? 1 : 0; }
  virtual std::string describe(const Base& base) { return "own " + base.label + (allows(base.label.size()) ? "+" : "-"); }
  virtual void take(Base copy) = 0;
  void stop() { stopped = true; }

  static inline int destroyedWhole = 0;

 protected:
  virtual bool allows(std::size_t size) { return size > 1; }

 private:
  bool stopped = false;
};

inline const char* const kText = "fixture \xC3\xA9";

// Throws for codes 1 to 3 (std::runtime_error "broken", std::out_of_range "index",
// std::invalid_argument "invalid range"); returns any other code.
inline std::int32_t failWith(std::int32_t code) {
  if (code == 1) throw std::runtime_error("broken");
  if (code == 2) throw std::out_of_range("index");
  if (code == 3) throw std::invalid_argument("invalid range");
  return code;
}

// The three labels joined, after the target's label became "target" and the copy's "copy": the
// caller's objects show which were taken by reference and which was copied.
inline std::string join(const Base& self, const Base& other, Base& target, Base copy) {
  target.label = "target";
  const std::string copied = copy.label;
  copy.label = "copy";
  return self.label + "," + other.label + "," + copied;
}

}  // namespace userlib_fixture
