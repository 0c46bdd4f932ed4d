// What the cursor fuzz targets share: engine errors as the expected answer,
// and files of the in-memory database written and removed by name, one at
// a time or a table's at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dbengine/core/EngineFile.h"
#include "dbengine/core/OstrakEngineError.h"
#include "tools/fuzz/TableImages.h"

namespace fuzz {

template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const ostrak::EOstrakEngineError&) {
    // Engine errors are the expected answer to damaged input.
  }
}

inline void RemoveMemoryFile(const std::string& name) {
  ostrak::TOstrakEngineFile file;
  file.InMemory = true;
  file.FileName = name;
  if (file.FileExists()) Try([&] { file.DeleteFile(); });
}

inline void PutMemoryFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  RemoveMemoryFile(name);
  ostrak::TOstrakEngineFile file;
  file.InMemory = true;
  file.FileName = name;
  file.CreateFile();
  if (!bytes.empty()) file.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  file.Close();
}

// The table `name`'s data, index and BLOB files.
inline void PutMemoryTable(const std::string& name, const TableImagesInput& images) {
  PutMemoryFile(name + ".dat", images.Data);
  PutMemoryFile(name + ".idx", images.Index);
  PutMemoryFile(name + ".blb", images.Blob);
}

inline void RemoveMemoryTable(const std::string& name,
                              std::initializer_list<const char*> extensions = {".dat", ".idx", ".blb"}) {
  for (const char* extension : extensions) RemoveMemoryFile(name + extension);
}

}  // namespace fuzz
