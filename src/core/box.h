// Box<T>: an owning, never-null heap pointer with value semantics (copying
// copies the held value). Used for recursive records and boxed errors.
#pragma once

#include <memory>
#include <utility>

namespace kelvora {

template <class T>
class Box {
 public:
  Box(const T& value) : ptr_(std::make_unique<T>(value)) {}  // NOLINT
  Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  // Moved-from boxes are empty; they may only be assigned to or destroyed.
  std::unique_ptr<T> ptr_;
};

}  // namespace kelvora
