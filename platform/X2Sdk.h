// The X2 timing vendor's SDK, as the X2 reader uses it: exactly the calls it
// makes, under the SDK's names, with opaque handles and records of our own
// that hold only the values the reader reads.
//
// The process-wide provider hands out the installed implementation. This
// build ships one that has no SDK behind it: its mdp_sdk_alloc raises
// X2SdkMissing, so an X2 reader fails to construct with a plain reason.
// Tests and tools install another implementation for a scope.
//
// Invariants: handles are opaque (0 = none); the find calls return copies;
// callbacks run only inside mdp_sdk_messagequeue_process, on its caller's
// thread, and receive the user value given to the notify call. An
// implementation must be callable from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

enum class X2SdkHandle : uintptr_t {};
enum class X2MtaHandle : uintptr_t {};
enum class X2EventHandle : uintptr_t {};
enum class X2ApplianceHandle : uintptr_t {};

// Values of one passing.
struct X2PassingRecord {
  uint64_t utcTime = 0;  // microseconds
  uint64_t loopId = 0;
  uint64_t transponderId = 0;
  uint16_t hits = 0;
  int16_t strength = 0;  // hundredths
};

struct X2TransponderRecord {
  uint32_t number = 0;
  bool batteryLow = false;
};

struct X2LoopRecord {
  std::string name;
};

// Values of one decoder-status record.
struct X2DecoderStatusRecord {
  uint64_t loopId = 0;
  int8_t temperature = 0;    // degrees
  uint8_t inputVoltage = 0;  // x 0.1 V
  uint16_t noiseFlags = 0;   // bits 2-4 and 5-7 say which noise byte is valid
  uint8_t noise1 = 0;
  uint8_t noise2 = 0;
};

using X2PassingCallback = void (*)(X2EventHandle event, uint32_t kind,
                                   const X2PassingRecord* records, uint32_t count, void* user);
using X2StatusCallback = void (*)(X2EventHandle event, uint32_t kind,
                                  const X2DecoderStatusRecord* record, void* user);

// Raised when no SDK is installed.
class X2SdkMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class X2Sdk {
 public:
  virtual ~X2Sdk() = default;

  virtual X2SdkHandle mdp_sdk_alloc(const char* application, int flags) = 0;
  virtual void mdp_sdk_dealloc(X2SdkHandle sdk) = 0;
  // Runs pending SDK work and its callbacks on the calling thread.
  virtual void mdp_sdk_messagequeue_process(X2SdkHandle sdk, int process, uint32_t timeoutUs,
                                            int flags) = 0;

  virtual X2MtaHandle mta_handle_alloc(X2SdkHandle sdk, int flags) = 0;
  virtual void mta_handle_dealloc(X2SdkHandle sdk, X2MtaHandle mta) = 0;
  virtual X2EventHandle mta_eventdata_handle_alloc_live_with_resend(X2MtaHandle mta, int a, int b,
                                                                    int c) = 0;
  virtual void mta_eventdata_handle_dealloc(X2MtaHandle mta, X2EventHandle event) = 0;

  virtual void mta_notify_passing(X2EventHandle event, X2PassingCallback callback, void* user) = 0;
  virtual void mta_notify_decoderstatus(X2EventHandle event, X2StatusCallback callback,
                                        void* user) = 0;
  virtual void mta_eventdata_subscribe(X2EventHandle event, int kind, int a, int b) = 0;
  virtual void mta_objectdata_subscribe(X2MtaHandle mta, int kind) = 0;

  virtual void mta_connect(X2MtaHandle mta, const char* host, const char* user,
                           const char* password, int flags) = 0;
  virtual void mta_disconnect(X2MtaHandle mta) = 0;
  virtual bool mta_is_authenticated(X2MtaHandle mta) = 0;
  // The system's current UTC time in microseconds.
  virtual uint64_t mta_time_get_utc(X2MtaHandle mta) = 0;

  virtual X2ApplianceHandle mta_eventdata_get_appliance_handle(X2EventHandle event) = 0;
  virtual std::optional<X2LoopRecord> mta_loop_find(X2ApplianceHandle appliance,
                                                    uint64_t loopId) = 0;
  virtual std::optional<X2TransponderRecord> mta_transponder_find(X2ApplianceHandle appliance,
                                                                  uint64_t transponderId) = 0;
};

// The text X2SdkMissing carries.
extern const char kX2SdkMissingText[];

// The SDK in use: the shipped one unless another was installed.
X2Sdk& GetX2Sdk();
// Installs `sdk` (nullptr restores the shipped one); the caller keeps it
// alive until it is replaced and no reader uses it any more.
void SetX2Sdk(X2Sdk* sdk);

class ScopedX2Sdk {
 public:
  explicit ScopedX2Sdk(X2Sdk* sdk) { SetX2Sdk(sdk); }
  ~ScopedX2Sdk() { SetX2Sdk(nullptr); }
  ScopedX2Sdk(const ScopedX2Sdk&) = delete;
  ScopedX2Sdk& operator=(const ScopedX2Sdk&) = delete;
};

}  // namespace platform
