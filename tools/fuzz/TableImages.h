// What the table-file fuzz targets share: the engine every input runs on,
// and the stamp that gives an image the current version and the default
// signature's digest, so that mutations reach the checks behind that gate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/util/Md5.h"
#include "tools/ToolEngine.h"

namespace fuzz {

// Started and registered at the first call, kept for the process's life.
inline ostrak::TOstrakEngineManager& Engine() {
  static auto* engine = new ostrak::TOstrakToolEngine();
  return engine->Engine();
}

inline void Stamp(std::vector<uint8_t>& image) {
  if (image.size() < 25) return;
  image[8] = 6;
  ostrak::TOstrakMD5Digest digest;
  ostrak::MD5DigestOfStr(ostrak::DefaultEngineSignature, digest);
  std::memcpy(&image[9], digest.data(), 16);
}

// A table's three images cut from an input: after `skip` leading bytes two
// 4-byte lengths (data, index), then the images; the BLOB image is the rest.
// False when the input is too short for the lengths.
struct TableImagesInput {
  std::vector<uint8_t> Data, Index, Blob;
};

inline bool SplitTableImages(const uint8_t* data, size_t size, size_t skip, TableImagesInput& out) {
  if (size < skip + 8) return false;
  size_t dataLen = ostrak::GetLE32(data + skip), indexLen = ostrak::GetLE32(data + skip + 4);
  data += skip + 8;
  size -= skip + 8;
  dataLen = std::min(dataLen, size);
  indexLen = std::min(indexLen, size - dataLen);
  out.Data.assign(data, data + dataLen);
  out.Index.assign(data + dataLen, data + dataLen + indexLen);
  out.Blob.assign(data + dataLen + indexLen, data + size);
  return true;
}

inline void Stamp(TableImagesInput& images) {
  Stamp(images.Data);
  Stamp(images.Index);
  Stamp(images.Blob);
}

}  // namespace fuzz
