// The engine's default signature: a fixed 10-character text whose MD5 digest
// every table, backup, stream and remote message carries. Engines that share
// tables or talk to the same server must use the same text, so it never
// changes once tables exist.
#pragma once

namespace ostrak {

inline constexpr char DefaultEngineSignature[] = "OSTRAK-SIG";
static_assert(sizeof(DefaultEngineSignature) == 11, "the default signature has 10 characters");

}  // namespace ostrak
