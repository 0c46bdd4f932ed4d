// The operating-system group of the engine error codes (11010 .. 11047): what
// `OsErrorToEngineError` produces. They live with the OS layer that maps to
// them; EngineErrorCodes.h, which holds every other code, includes them.
#pragma once

#include <cstdint>

namespace ostrak {

inline constexpr uint16_t OSTRAK_OSENOENT = 11010;   // file or path not found
inline constexpr uint16_t OSTRAK_OSEMFILE = 11012;   // too many open files
inline constexpr uint16_t OSTRAK_OSEACCES = 11013;   // access denied, sharing violation, exists
inline constexpr uint16_t OSTRAK_OSEBADF = 11014;    // invalid handle
inline constexpr uint16_t OSTRAK_OSENOMEM = 11016;   // out of memory
inline constexpr uint16_t OSTRAK_OSENODEV = 11023;   // invalid drive
inline constexpr uint16_t OSTRAK_OSENOTSAM = 11025;  // not the same device
inline constexpr uint16_t OSTRAK_OSUNKNOWN = 11047;  // any other operating-system error

}  // namespace ostrak
