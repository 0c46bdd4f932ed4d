// The provider of the X2 SDK and the implementation this build ships, which
// has no SDK behind it: allocation raises X2SdkMissing and every other call
// is inert (none is reached without a handle).
#include "platform/X2Sdk.h"

#include <atomic>

namespace platform {

const char kX2SdkMissingText[] = "The X2 decoder SDK is not installed on this computer.";

namespace {

class MissingX2Sdk final : public X2Sdk {
 public:
  // Throwing here, rather than returning a 0 handle, stops a caller before it can reach the inert
  // calls below.
  X2SdkHandle mdp_sdk_alloc(const char*, int) override { throw X2SdkMissing(kX2SdkMissingText); }
  void mdp_sdk_dealloc(X2SdkHandle) override {}
  void mdp_sdk_messagequeue_process(X2SdkHandle, int, uint32_t, int) override {}
  X2MtaHandle mta_handle_alloc(X2SdkHandle, int) override { return X2MtaHandle{0}; }
  void mta_handle_dealloc(X2SdkHandle, X2MtaHandle) override {}
  X2EventHandle mta_eventdata_handle_alloc_live_with_resend(X2MtaHandle, int, int, int) override {
    return X2EventHandle{0};
  }
  void mta_eventdata_handle_dealloc(X2MtaHandle, X2EventHandle) override {}
  void mta_notify_passing(X2EventHandle, X2PassingCallback, void*) override {}
  void mta_notify_decoderstatus(X2EventHandle, X2StatusCallback, void*) override {}
  void mta_eventdata_subscribe(X2EventHandle, int, int, int) override {}
  void mta_objectdata_subscribe(X2MtaHandle, int) override {}
  void mta_connect(X2MtaHandle, const char*, const char*, const char*, int) override {}
  void mta_disconnect(X2MtaHandle) override {}
  bool mta_is_authenticated(X2MtaHandle) override { return false; }
  uint64_t mta_time_get_utc(X2MtaHandle) override { return 0; }
  X2ApplianceHandle mta_eventdata_get_appliance_handle(X2EventHandle) override {
    return X2ApplianceHandle{0};
  }
  std::optional<X2LoopRecord> mta_loop_find(X2ApplianceHandle, uint64_t) override {
    return std::nullopt;
  }
  std::optional<X2TransponderRecord> mta_transponder_find(X2ApplianceHandle, uint64_t) override {
    return std::nullopt;
  }
};

MissingX2Sdk& Shipped() {
  // One object can serve all threads without a lock because it has no members to change.
  static MissingX2Sdk sdk;  // stateless
  return sdk;
}

// A function-local static is built on first use, so installing works even during another file's
// static initialization. Null means nothing is installed.
std::atomic<X2Sdk*>& Installed() {
  static std::atomic<X2Sdk*> installed{nullptr};
  return installed;
}

}  // namespace

X2Sdk& GetX2Sdk() {
  X2Sdk* sdk = Installed().load(std::memory_order_acquire);
  return sdk ? *sdk : Shipped();
}

void SetX2Sdk(X2Sdk* sdk) {
  // Release pairs with the acquire load in GetX2Sdk: a thread that sees the new pointer also sees
  // the object fully built. The previous implementation is not deleted.
  Installed().store(sdk, std::memory_order_release);
}

}  // namespace platform
