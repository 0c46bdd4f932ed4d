// The feed's blocks are built by appending bytes; every number goes through
// std::to_chars, which never reads the locale, so a copy started under an
// Italian locale still writes "57.299999" and not "57,299999".
// The lap time's four fields are its time of day (the absolute fraction of
// the day for a negative one); a lap of one day or more shows all four as 0.
#include "laps/LapFeedText.h"

#include <charconv>

#include "platform/DateTime.h"
#include "platform/TrimBlanks.h"

namespace laps {

namespace {

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// "%0<width>d" for a value 0..999.
void AppendPadded(std::string& out, int64_t value, int width) {
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// "%.<decimals>f".
void AppendFixed(std::string& out, double value, int decimals) {
  char buf[400];  // enough for any double in fixed notation
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
}

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  out += text;
  out += '"';
}

void AppendLapTime(std::string& out, int64_t lapTimeMs) {
  const uint64_t magnitude = lapTimeMs < 0 ? 0 - static_cast<uint64_t>(lapTimeMs) : static_cast<uint64_t>(lapTimeMs);
  const bool dayOrMore = lapTimeMs >= platform::kMillisecondsPerDay;
  const uint64_t ms = dayOrMore ? 0 : magnitude % platform::kMillisecondsPerDay;
  AppendPadded(out, ms / 3600000, 2);
  out += ':';
  AppendPadded(out, ms / 60000 % 60, 2);
  out += ':';
  AppendPadded(out, ms / 1000 % 60, 2);
  out += '.';
  AppendPadded(out, ms % 1000, 3);
}

void AppendId(std::string& out, int32_t id) {
  out += "<id = ";
  AppendInt(out, id);
  out += '>';
}

}  // namespace

std::string LapBlockText(const s_giri& lap, int32_t id) {
  std::string out = "<LAP_FREE><Lap = ";
  AppendLapTime(out, lap.lapTimeMs);
  out += ",D";
  AppendFixed(out, platform::DateTimeFromMs(lap.passingMs), 6);
  out += ",T";
  AppendInt(out, static_cast<int32_t>(lap.transp));
  out += ",N";
  AppendQuoted(out, lap.name);
  out += ",G";
  AppendInt(out, lap.lapNumber);
  out += ",V";
  AppendFixed(out, static_cast<double>(lap.speed), 6);
  out += '>';
  AppendId(out, id);
  out += "<END_LAP_FREE>";
  return out;
}

std::string RecordBlockText(const std::vector<const TDatiRecord*>& records, int32_t id) {
  std::string out = "<RECORD_FREE>";
  for (const TDatiRecord* r : records) {
    out += "<Record = T";
    AppendFixed(out, static_cast<double>(r->best) / static_cast<double>(platform::kMillisecondsPerDay), 10);
    out += ",N";
    AppendQuoted(out, r->name);
    out += ",C";
    AppendQuoted(out, r->category);
    out += '>';
  }
  AppendId(out, id);
  out += "<END_RECORD_FREE>";
  return out;
}

bool HoldsLapMarkers(std::string_view read) {
  return read.find("<LAP_FREE>") != std::string_view::npos &&
         read.find("<END_LAP_FREE>") != std::string_view::npos;
}

void ClientLineAssembler::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == kFeedLineEnd) {
      if (!skipping_) lastLine_ = std::string(platform::TrimBlanks(held_));
      held_.clear();
      skipping_ = false;
    } else if (skipping_) {
      continue;
    } else if (held_.size() == kClientLineLimit) {
      held_.clear();
      skipping_ = true;
      ++discarded_;
    } else {
      held_ += c;
    }
  }
}

}  // namespace laps
