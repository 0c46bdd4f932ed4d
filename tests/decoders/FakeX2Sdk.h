// A fake X2 SDK for tests and the test build of decoder-dump. It logs every
// call with its arguments, refuses calls on released handles (logged as
// "RELEASED ..."), and runs scripted passings and status records inside
// mdp_sdk_messagequeue_process on the caller's thread. Thread-safe; no lock
// is held while a callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/X2Sdk.h"

namespace x2test {

class FakeX2Sdk : public platform::X2Sdk {
 public:
  FakeX2Sdk();

  // ---- script ----
  void AddLoop(uint64_t id, const std::string& name);
  void AddTransponder(uint64_t id, uint32_t number, bool batteryLow = false);
  void SetAuthenticated(bool on) { authenticated_ = on; }
  void SetUtc(uint64_t micros) { utc_ = micros; }
  // Queued for the next pump; each batch is one callback.
  void QueuePassings(std::vector<platform::X2PassingRecord> records, uint32_t kind = 1);
  void QueueStatus(const platform::X2DecoderStatusRecord& record, uint32_t kind = 2);
  // Batches handed to a callback that returned.
  size_t Processed() const { return processed_.load(); }
  bool WaitProcessed(size_t n, int timeoutMs = 5000) const;
  // Failure injection for the next allocation.
  void FailSdkAlloc(bool on) { failSdkAlloc_ = on; }
  void NullEventHandle(bool on) { nullEvent_ = on; }

  std::vector<std::string> Log() const;
  void ClearLog();
  // Log lines starting with `prefix`.
  std::vector<std::string> LogOf(const std::string& prefix) const;
  size_t Pumps() const { return pumps_.load(); }

  // ---- the SDK ----
  platform::X2SdkHandle mdp_sdk_alloc(const char* application, int flags) override;
  void mdp_sdk_dealloc(platform::X2SdkHandle sdk) override;
  void mdp_sdk_messagequeue_process(platform::X2SdkHandle sdk, int process, uint32_t timeoutUs,
                                    int flags) override;
  platform::X2MtaHandle mta_handle_alloc(platform::X2SdkHandle sdk, int flags) override;
  void mta_handle_dealloc(platform::X2SdkHandle sdk, platform::X2MtaHandle mta) override;
  platform::X2EventHandle mta_eventdata_handle_alloc_live_with_resend(platform::X2MtaHandle mta,
                                                                      int a, int b, int c) override;
  void mta_eventdata_handle_dealloc(platform::X2MtaHandle mta,
                                    platform::X2EventHandle event) override;
  void mta_notify_passing(platform::X2EventHandle event, platform::X2PassingCallback callback,
                          void* user) override;
  void mta_notify_decoderstatus(platform::X2EventHandle event, platform::X2StatusCallback callback,
                                void* user) override;
  void mta_eventdata_subscribe(platform::X2EventHandle event, int kind, int a, int b) override;
  void mta_objectdata_subscribe(platform::X2MtaHandle mta, int kind) override;
  void mta_connect(platform::X2MtaHandle mta, const char* host, const char* user,
                   const char* password, int flags) override;
  void mta_disconnect(platform::X2MtaHandle mta) override;
  bool mta_is_authenticated(platform::X2MtaHandle mta) override;
  uint64_t mta_time_get_utc(platform::X2MtaHandle mta) override;
  platform::X2ApplianceHandle mta_eventdata_get_appliance_handle(
      platform::X2EventHandle event) override;
  std::optional<platform::X2LoopRecord> mta_loop_find(platform::X2ApplianceHandle appliance,
                                                      uint64_t loopId) override;
  std::optional<platform::X2TransponderRecord> mta_transponder_find(
      platform::X2ApplianceHandle appliance, uint64_t transponderId) override;

 private:
  struct Batch {
    bool status = false;
    uint32_t kind = 0;
    std::vector<platform::X2PassingRecord> passings;
    platform::X2DecoderStatusRecord record{};
  };
  struct Callbacks {
    platform::X2PassingCallback passing = nullptr;
    void* passingUser = nullptr;
    platform::X2StatusCallback status = nullptr;
    void* statusUser = nullptr;
  };

  void Add(const std::string& line);              // lock held
  bool Live(uintptr_t handle, const char* call);  // lock held; logs a use after release
  uintptr_t NewHandle();                          // lock held

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> log_;
  std::set<uintptr_t> live_;
  uintptr_t next_ = 1;
  std::map<uint64_t, std::string> loops_;
  std::map<uint64_t, platform::X2TransponderRecord> transponders_;
  std::map<uintptr_t, Callbacks> callbacks_;  // by event handle
  std::deque<Batch> queue_;
  std::atomic<bool> authenticated_{false};
  std::atomic<uint64_t> utc_{0};
  std::atomic<size_t> processed_{0};
  std::atomic<size_t> pumps_{0};
  bool failSdkAlloc_ = false;
  bool nullEvent_ = false;
};

}  // namespace x2test
