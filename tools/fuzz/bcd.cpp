// Fuzz target: the BCD decoder on any 34 bytes (shorter inputs padded with
// zeros), and the number field conversions on a buffer of the input's exact
// size. A record that decodes must re-encode to the same currency.
#include "dbengine/util/Bcd.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbengine/util/TextConversions.h"
#include "platform/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrak::TBcd bcd;
  std::memcpy(static_cast<void*>(&bcd), data, size < sizeof bcd ? size : sizeof bcd);
  try {
    const int64_t c = ostrak::BcdToCurrency(bcd);
    ostrak::TBcd again;
    ostrak::CurrToBcdScaled(4, again, c);
    if (ostrak::BcdToCurrency(again) != c) std::abort();
    // Any scale from the input: encodes or refuses, and decodes again.
    const int scale = size > 34 ? data[34] % 40 : 2;
    ostrak::CurrToBcdScaled(scale, again, c);
    ostrak::BcdToCurrency(again);
  } catch (const platform::EConvertError&) {
  }
  std::vector<uint8_t> buffer(data, data + size);
  ostrak::NumberFieldToFormattedText(buffer.data(), buffer.size(), 8, '.');
  return 0;
}
