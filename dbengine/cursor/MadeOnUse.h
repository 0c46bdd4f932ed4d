// A member an object makes on its first use. A statement opens several
// cursors and most of them (its result, a source read once) never parse a
// filter, hold a BLOB or repair a table; their members for that are made
// when first reached instead of with every cursor.
#pragma once

namespace ostrak {

template <class T, class Owner>
class TMadeOnUse {
 public:
  using Make = T* (*)(Owner*);
  using Free = void (*)(T*);

  TMadeOnUse() = default;
  ~TMadeOnUse() { reset(); }
  TMadeOnUse(const TMadeOnUse&) = delete;
  TMadeOnUse& operator=(const TMadeOnUse&) = delete;

  // How the member is made and freed; the owner binds it once, before use.
  void Bind(Owner* owner, Make make, Free free) {
    owner_ = owner;
    make_ = make;
    free_ = free;
  }

  // Made on the first call.
  T* get() const {
    if (object_ == nullptr) object_ = make_(owner_);
    return object_;
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  // Whether it has been made (a list not made is an empty one).
  explicit operator bool() const { return object_ != nullptr; }
  // Freed; a later use makes a new one.
  void reset() {
    T* object = object_;
    object_ = nullptr;
    if (object != nullptr) free_(object);
  }

 private:
  Owner* owner_ = nullptr;
  Make make_ = nullptr;
  Free free_ = nullptr;
  mutable T* object_ = nullptr;
};

}  // namespace ostrak
