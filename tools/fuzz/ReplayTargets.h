// The fuzz targets of a replay program: each target's entry point under a
// name of its own (korvex_fuzz_target in cmake/Korvex.cmake renames every
// target's LLVMFuzzerTestOneInput for the replay), listed in a generated table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvexfuzz {

struct ReplayTarget {
  const char* Name;
  int (*Run)(const uint8_t* data, size_t size);
};

// Ends with a null Name.
extern const ReplayTarget kReplayTargets[];

}  // namespace korvexfuzz
