// One text line per decoder message, shared by decoder-dump and the console
// program: the kind first, then key=value pairs. Integers print as the record
// holds them (4294967295 stays, noise -1 stays); times are H:MM:SS.mmm with
// unbounded hours; floats have one decimal; bytes outside 0x20-0x7E of a text
// print as \xNN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/Seriale.h"

namespace decoders {

// "H:MM:SS.mmm", hours not wrapped.
std::string FormatElapsed(uint64_t hours, unsigned minutes, unsigned seconds, unsigned ms);
// Printable ASCII kept, every other byte as \xNN (and the backslash as \x5C).
std::string EscapeText(const std::string& text);

// The lines of one WM_DECODER message (a discovery list gives one per entry,
// "discovery" alone when empty).
std::vector<std::string> FormatDecoderMessage(uint32_t kind, platform::LParam record);
std::string FormatPassing(const TPassingRecord& r);
std::string FormatStatus(const TDecoderStatusRecord& r);
std::string FormatClock(const TDecoderClockRecord& r);
std::string FormatRaw(const TDecoderRawRecord& r);

}  // namespace decoders
