// Fuzz target: the login block as a client sends it. The first four bytes
// are the announced block length, the rest the block's value. Whatever they
// hold, the block is deciphered only when its length is whole cipher blocks
// of at most 512 bytes matching the value, and the user name and password
// taken from it lie inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/server/ServerThread.h"
#include "dbengine/util/Md5.h"
#include "platform/SettingKeys.h"

namespace loginfuzz {

namespace {

using namespace ostrak;

struct Cipher {
  Cipher() {
    RegisterEngineManager(&engine);
    TOstrakMD5Digest digest{};
    MD5DigestOfStr(platform::kDbDefaultPassword, digest);
    engine.CryptoInit(digest.data(), 16, context, size);
  }
  TOstrakEngineManager engine;
  void* context = nullptr;
  int32_t size = 0;
};

}  // namespace

int TakeBlock(const uint8_t* data, size_t size) {
  static Cipher* cipher = new Cipher;
  if (size < 4) return 0;
  uint32_t announced = 0;
  std::memcpy(&announced, data, 4);
  std::string user, password;
  const bool taken = TakeLoginBlock(
      announced, std::string(reinterpret_cast<const char*>(data + 4), size - 4),
      [](void* block, uint32_t length) { cipher->engine.DecryptBuffer(cipher->context, block, static_cast<int32_t>(length)); },
      user, password);
  if (taken && (announced != size - 4 || announced % 8 != 0 || announced > 512 ||
                2 + user.size() + password.size() > announced))
    abort();
  return 0;
}

}  // namespace loginfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return loginfuzz::TakeBlock(data, size); }
#endif
