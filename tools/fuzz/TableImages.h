// What the table-file fuzz targets share: the engine every input runs on,
// and the stamp that gives an image the current version and the default
// signature's digest, so that mutations reach the checks behind that gate.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/util/Md5.h"

namespace fuzz {

inline ostrak::TOstrakEngineManager& Engine() {
  static ostrak::TOstrakEngineManager* engine = [] {
    auto* m = new ostrak::TOstrakEngineManager();
    m->Startup("ostrak.lck", "", "", "", 0, 0, "", 0, 0, false, "", "", "", 0);
    ostrak::RegisterEngineManager(m);
    return m;
  }();
  return *engine;
}

inline void Stamp(std::vector<uint8_t>& image) {
  if (image.size() < 25) return;
  image[8] = 6;
  ostrak::TOstrakMD5Digest digest;
  ostrak::MD5DigestOfStr(ostrak::DefaultEngineSignature, digest);
  std::memcpy(&image[9], digest.data(), 16);
}

}  // namespace fuzz
