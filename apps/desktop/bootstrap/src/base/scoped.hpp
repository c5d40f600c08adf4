#pragma once
// A pointer owned once and freed by `Free` when its owner ends or lets go of it: the owner for C
// handles (objects, variants, errors, lists) whose library names the function that frees them.

#include <utility>

namespace orvane {

template <typename T, auto Free>
class Scoped {
 public:
  Scoped() = default;
  explicit Scoped(T* pointer) : pointer_(pointer) {}
  Scoped(Scoped&& other) noexcept : pointer_(other.release()) {}
  Scoped& operator=(Scoped&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { reset(); }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Gives up ownership without freeing.
  T* release() { return std::exchange(pointer_, nullptr); }
  // Frees what is held and takes `pointer` instead.
  void reset(T* pointer = nullptr) {
    T* old = std::exchange(pointer_, pointer);
    if (old != nullptr) Free(old);
  }
  // For a call that hands a new pointer back through an out-parameter (a GError**, say): frees what
  // is held, then lends the slot.
  T** out() {
    reset();
    return &pointer_;
  }

 private:
  T* pointer_ = nullptr;
};

}  // namespace orvane
