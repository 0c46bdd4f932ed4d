// The texts the P3 reader makes from records: the version and name texts of
// the decoder it reads, the discovery lines of decoders that answer a
// broadcast, and the raw-record text of the diagnostic log. The discovery
// lines are parsed again by the settings dialog, so their formats are fixed
// to the character. Dates are the short date of the program's first language,
// dd/mm/yyyy, computed in UTC without any locale library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decoders/P3Frame.h"

namespace decoders {

// dd/mm/yyyy of the UTC calendar day of `seconds` since 1970-01-01.
std::string P3ShortDate(uint64_t seconds);

// "0x%x ""%s"" ""%s"" %s": identifier, description, version, release date
// (record 3 fields 1, 2, 3, 4).
std::string FormatP3VersionInfo(const P3Record& r);
// "0x%x ""%s"" %d": identifier, name, index (record 74 fields 2, 1, 4).
std::string FormatP3NameInfo(const P3Record& r);

// The discovery line for a reply of type 3, 74 or 22; nothing for any other
// type.
std::optional<std::string> FormatP3DiscoveryLine(const P3Record& r);

// The raw-record text: "<%d = %s,""%s"">" per field (tag, decimal value of
// at most the first 8 bytes, bytes up to the first NUL).
std::string FormatP3RawFields(const P3Record& r);

}  // namespace decoders
