// The rights a server checks for a request or statement on a database: one
// of the eleven rights of a user on it (0 read, 1 append, 2 modify, 3 delete,
// 4 create a table, 5 alter, 6 drop, 7 rename, 8 maintain, 9 back up and
// write files, 10 restore), bit n of the rights word being right n; or
// kDataChangeRight, held with any of the rights that change rows. Starting a
// transaction and locking a table need that one: both hold the table's
// writers up.
#pragma once

#include <cstdint>

namespace ostrak {

inline constexpr int32_t kCreateTableRight = 4;
inline constexpr int32_t kWriteFileRight = 9;
inline constexpr int32_t kDataChangeRight = 11;
inline constexpr uint32_t kDataChangeRights = (1u << 1) | (1u << 2) | (1u << 3);

// The rights word bits that satisfy a check of `right` (0 for a number that
// names no right).
inline constexpr uint32_t RightBits(int32_t right) {
  return right == kDataChangeRight   ? kDataChangeRights
         : right >= 0 && right <= 10 ? 1u << right
                                     : 0u;
}

}  // namespace ostrak
