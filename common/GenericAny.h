/*
 * Keeps the value in a heap holder for its decayed type, seen through a virtual base. Copying
 * clones the holder, while moving only hands the pointer over and leaves the source empty. Reads
 * go through checked, which demands the exact type: a stored int cannot be read as a long.
 */
#pragma once
// ts::ptl::generic_any: one value of any copyable type behind a type-erased holder.

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace ts {
namespace ptl {

class generic_any {
 public:
  class placeholder {
   public:
    virtual ~placeholder() = default;
    virtual std::unique_ptr<placeholder> clone() const = 0;
    virtual const char* type_name() const = 0;
  };

  template <typename T>
  class holder final : public placeholder {
   public:
    explicit holder(T v) : value(std::move(v)) {}
    std::unique_ptr<placeholder> clone() const override { return std::make_unique<holder>(value); }
    const char* type_name() const override { return typeid(T).name(); }
    T value;
  };

  generic_any() = default;
  // Excludes generic_any itself; otherwise copying a non-const generic_any would pick this
  // template and wrap one container in another.
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, generic_any>>>
  explicit generic_any(T&& value) : content_(std::make_unique<holder<std::decay_t<T>>>(std::forward<T>(value))) {}
  generic_any(const generic_any& other) : content_(other.content_ ? other.content_->clone() : nullptr) {}
  generic_any(generic_any&&) noexcept = default;
  // The parameter is already a finished copy, so a clone that throws leaves the target unchanged.
  generic_any& operator=(generic_any other) noexcept {
    content_ = std::move(other.content_);
    return *this;
  }

  bool empty() const { return !content_; }
  // The held type's name; "" when empty.
  const char* type_name() const { return content_ ? content_->type_name() : ""; }

  // The held value; throws std::logic_error "Type is invalid" when empty or holding another type.
  template <typename T>
  T& get() {
    return checked<T>(content_.get())->value;
  }
  template <typename T>
  const T& get() const {
    return checked<T>(content_.get())->value;
  }

 private:
  template <typename T>
  static holder<T>* checked(placeholder* p) {
    // Casting a null pointer gives null, so an empty container takes the same throw as a wrong
    // type.
    auto* h = dynamic_cast<holder<T>*>(p);
    if (!h) throw std::logic_error("Type is invalid");
    return h;
  }

  std::unique_ptr<placeholder> content_;
};

}  // namespace ptl
}  // namespace ts
