// Sets a flag for a scope and puts its earlier value back, also on failure:
// guards against re-entry while definitions or computed fields are being built.
#pragma once

namespace ostrak {

class TFlagScope {
 public:
  explicit TFlagScope(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = was_; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
  bool was_;
};

}  // namespace ostrak
