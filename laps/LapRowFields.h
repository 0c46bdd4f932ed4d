// How the lap engine writes a value into a row of the program's tables.
// - Transponders, hits and strength are unsigned 32-bit from the decoders; an
//   INTEGER column takes the same 32 bits as a signed value (wrapped), so
//   the no-value marker 0xFFFFFFFF reads back as -1.
// - A TIME column holds a time of day: a duration is stored as its time of
//   day (floor modulo one day), as a date-time put into such a column always
//   was; lap times never reach a day, a race time may.
// - Text longer than its CHAR column is cut to the column's size, so a long
//   name never costs the lap.
// - A temperature or voltage that is not finite is unknown: NULL.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/Fields.h"
#include "decoders/Seriale.h"
#include "platform/DateTime.h"

namespace laps {

inline int32_t AsInt32(uint32_t value) { return static_cast<int32_t>(value); }

inline void SetInteger(datalayer::TDataSet& d, const char* field, uint32_t value) {
  d.FieldByName(field)->SetAsInteger(AsInt32(value));
}

inline void SetText(datalayer::TDataSet& d, const char* field, const std::string& text) {
  datalayer::TField* f = d.FieldByName(field);
  const size_t size = f->Size() > 0 ? static_cast<size_t>(f->Size()) : text.size();
  f->SetAsString(text.substr(0, size));
}

inline void SetDuration(datalayer::TDataSet& d, const char* field, int64_t ms) {
  constexpr int64_t kDay = 86400000;
  d.FieldByName(field)->SetAsMilliseconds(((ms % kDay) + kDay) % kDay);
}

inline void SetTimestamp(datalayer::TDataSet& d, const char* field, int64_t wallMs) {
  d.FieldByName(field)->SetAsDateTime(platform::DateTimeFromMs(wallMs));
}

inline void SetFloatOrNull(datalayer::TDataSet& d, const char* field, float value) {
  datalayer::TField* f = d.FieldByName(field);
  if (std::isfinite(value))
    f->SetAsFloat(value);
  else
    f->Clear();
}

// hits, strength, battlow, trTemp and trVolt from a passing.
inline void SetPassingValues(datalayer::TDataSet& d, const decoders::TPassingRecord& r) {
  SetInteger(d, "hits", r.hits);
  SetInteger(d, "strength", r.strength);
  d.FieldByName("battlow")->SetAsBoolean(r.batteryLow);
  SetFloatOrNull(d, "trTemp", r.transponderTemperature);
  SetFloatOrNull(d, "trVolt", r.transponderVoltage);
}

inline void SetDriverNames(datalayer::TDataSet& d, const std::string& nome,
                           const std::string& cognome, const std::string& categ) {
  SetText(d, "nome", nome);
  SetText(d, "cognome", cognome);
  SetText(d, "categ", categ);
}

}  // namespace laps
