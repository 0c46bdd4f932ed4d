// Fuzz target: the server configuration file's reader. Whatever the body,
// a load ends quickly and never reads past what it was given; a refused body
// leaves the configuration as it was; an accepted one survives a save and a
// second load unchanged.
// Input layout: the first byte picks the format version (the old layout,
// the one without procedures, 40900, 42200 or the current one); the rest is
// the plain body, which the harness compresses and enciphers with the
// default password as a file holds it (the old layout is stored as it is).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/SettingKeys.h"

namespace configfuzz {

namespace {

using namespace ostrak;

TOstrakEngineManager& Engine() {
  static TOstrakEngineManager* engine = [] {
    auto* e = new TOstrakEngineManager;
    RegisterEngineManager(e);
    return e;
  }();
  return *engine;
}

std::vector<uint8_t> FileImage(int64_t version, const uint8_t* body, size_t size) {
  std::vector<uint8_t> image(8);
  for (int i = 0; i < 8; ++i) image[i] = static_cast<uint8_t>(static_cast<uint64_t>(version) >> (8 * i));
  if (version < 40000) {
    image.insert(image.end(), body, body + size);
    return image;
  }
  void* packed = nullptr;
  int32_t packedBytes = 0;
  Engine().CompressBuffer(body, static_cast<int32_t>(size), 1, packed, packedBytes);
  image.insert(image.end(), static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + packedBytes);
  FreeMemAndNil(packed);
  static TOstrakPassword* key = [] {
    auto* p = new TOstrakPassword(nullptr);
    p->SetPassword(platform::kDbDefaultPassword);
    return p;
  }();
  Engine().EncryptBuffer(key->KeySchedule, image.data() + 8, packedBytes);
  return image;
}

}  // namespace

int LoadBody(const uint8_t* data, size_t size) {
  static const int64_t kVersions[] = {39000, 40200, 40900, 42200, 44600};
  if (size == 0 || size > (1u << 20)) return 0;
  const int64_t version = kVersions[data[0] % 5];
  const std::vector<uint8_t> image = FileImage(version, data + 1, size - 1);

  TOstrakServerConfiguration config(Engine(), {}, "fuzz");
  if (!config.LoadFromImage(image)) {
    std::vector<std::string> users;
    config.GetUserNames(users);
    if (!users.empty()) std::abort();
    return 0;
  }
  const std::vector<uint8_t> saved = config.SaveToImage();
  TOstrakServerConfiguration again(Engine(), {}, "fuzz");
  if (!again.LoadFromImage(saved) || again.SaveToImage() != saved) std::abort();
  return 0;
}

}  // namespace configfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return configfuzz::LoadBody(data, size); }
#endif
