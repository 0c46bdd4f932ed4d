// The report data sets; see PrintDataSets.h. Each value is made inside a
// guard: an engine failure while one is made leaves it unset, as a report
// field that cannot be read must not stop the print.
#include "ui/PrintDataSets.h"

#include <strings.h>

#include <cstdio>
#include <exception>

#include "dbengine/components/Query.h"
#include "laps/LapFormat.h"
#include "platform/DateTime.h"
#include "platform/TextEncoding.h"

namespace ui {
namespace {

using report::TReportValue;

// Answers a report's walk (First, Next, Eof, Value) from engine queries and the shared
// TPrintState. Value compares field names without regard to case and leaves an unknown field
// unset. The sets depend on each other through the state: the name set's First stores the best lap
// that the laps set compares against, so it has to run before the laps are read. Pit rows pass
// through a small adapter into the pairing functions, which leave the current record in the state
// for PitValue.
bool Is(const std::string& field, const char* name) { return strcasecmp(field.c_str(), name) == 0; }

std::string Text(datalayer::TDataSet& d, const char* field) {
  return platform::Cp1252ToUtf8(d.FieldByName(field)->AsString());
}
// A null field gives 0, so 0 stands for "no time" in the code that reads it: ClockText prints a
// dash and a split prints nothing.
int64_t Ms(datalayer::TDataSet& d, const char* field) {
  datalayer::TField* f = d.FieldByName(field);
  return f->IsNull() ? 0 : platform::MsFromDateTime(f->AsDateTime());
}

// A value made by `make`; unset when the engine fails meanwhile.
template <class Make>
TReportValue Guarded(Make make) {
  // Catches only what derives from std::exception; anything else goes through to the caller.
  try {
    return make();
  } catch (const std::exception&) {
    return {};
  }
}

// The walk of an engine data set; a failure ends it rather than the report.
void QuietFirst(datalayer::TDataSet& d) {
  try {
    // A closed set is left closed; QuietEof then reports its end, so the walk has no rows.
    if (d.Active()) d.First();
  } catch (const std::exception&) {
  }
}
void QuietNext(datalayer::TDataSet& d) {
  try {
    d.Next();
  } catch (const std::exception&) {
  }
}
// A set that is closed, or fails when asked, counts as ended, which lets the report's loop stop.
bool QuietEof(datalayer::TDataSet& d) {
  try {
    return !d.Active() || d.Eof();
  } catch (const std::exception&) {
    return true;
  }
}

// Serves both date-times and durations, so whole days are dropped: a duration of 90000000 ms (25
// hours) prints as 01:00:00.
std::string ClockText(int64_t ms) {
  if (ms == 0) return "-";
  // Adding a day before the second remainder brings negative values into range: -1000 becomes
  // 86399000 ms, then 86399 s, printed as 23:59:59.
  const int64_t ofDay = ((ms % platform::kMillisecondsPerDay) + platform::kMillisecondsPerDay) %
                        platform::kMillisecondsPerDay / 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(ofDay / 3600), static_cast<int>(ofDay / 60 % 60),
                static_cast<int>(ofDay % 60));
  return buf;
}

}  // namespace

// With no table, or a closed one, nobody counts as listed. A null lookup result means the
// transponder was not found.
bool BlackListed(datalayer::TDataSet* blackList, int32_t transp) {
  if (!blackList || !blackList->Active()) return false;
  return !blackList->Lookup("transp", datalayer::Variant(transp), "transp").IsNull();
}

// --- giriPIT -----------------------------------------------------------------

namespace {

// Takes up to two rows as one record, whatever their types, and leaves the cursor on the first row
// of the next. Of two rows with the same type the later one wins and no part is made. The caller
// must zero pitIn, pitOut and pitPart first, or values of the previous record would pair with new
// rows.
void ReadPitPair(TPrintState& s, IPitRows& rows) {
  bool parted = false;
  for (int k = 0; k < 2 && !rows.AtEnd(); ++k) {
    const TPitRow row = rows.Row();
    if (row.tipo == 1) s.pitIn = row.dataMs;
    else if (row.tipo == 2) s.pitOut = row.dataMs;
    // A part needs the pit-out of its own record: a missed pit passing
    // otherwise makes a part of the whole date-time.
    if (!parted && s.pitOut != 0 && s.pitIn != 0 && s.pitIn >= s.pitOut) {
      // Out at 10:00:00 and in at 10:05:00 give a part of 300000 ms. A following part of 420000
      // brings the total to 720000, printed as 00:12:00.
      s.pitPart = s.pitIn - s.pitOut;
      s.pitTotal += s.pitPart;
      parted = true;
    }
    rows.Next();
  }
}

}  // namespace

// Skips a leading pit-in so that the pairs start with a pit-out. The end flag is taken after the
// skip and before the reading: it tells whether this record has a row, not whether another
// follows.
void FirstPitPair(TPrintState& s, IPitRows& rows) {
  if (!rows.AtEnd() && rows.Row().tipo == 1) rows.Next();
  // A leading pit-in ends no spell on the track: alone it makes no record
  // (not one of dashes only).
  s.pitEof = rows.AtEnd();
  // Only here is the total cleared; NextPitPair leaves it alone so that it runs on through the
  // records.
  s.pitIn = s.pitOut = s.pitPart = s.pitTotal = 0;
  ReadPitPair(s, rows);
}

// With four rows, First reads two, this call reads the other two with pitEof still false, and the
// call after that sets it.
void NextPitPair(TPrintState& s, IPitRows& rows) {
  s.pitEof = rows.AtEnd();
  s.pitIn = s.pitOut = s.pitPart = 0;
  ReadPitPair(s, rows);
}

TReportValue PitValue(const TPrintState& s, const std::string& field) {
  if (Is(field, "pitin")) return ClockText(s.pitIn);
  if (Is(field, "pitout")) return ClockText(s.pitOut);
  if (Is(field, "parz")) return ClockText(s.pitPart);
  if (Is(field, "totale")) return ClockText(s.pitTotal);
  if (Is(field, "totsec")) {
    // Zero gives the text "-" and not a number, so the field's type depends on its value.
    if (s.pitTotal == 0) return std::string("-");
    // Whole seconds within a day, cut and wrapped as in ClockText: 125500 ms gives 125.
    return int64_t{s.pitTotal % platform::kMillisecondsPerDay / 1000};
  }
  return {};
}

namespace {

// Lets the pairing run over an engine query without knowing it. It holds no position of its own,
// since the cursor is the query's; a null date arrives as 0, which the pairing treats as missing.
class QueryPitRows : public IPitRows {
 public:
  explicit QueryPitRows(datalayer::TDataSet& q) : q_(q) {}
  bool Empty() override { return q_.IsEmpty(); }
  bool AtEnd() override { return q_.Eof(); }
  TPitRow Row() override { return {q_.FieldByName("tipo")->AsInteger(), Ms(q_, "data")}; }
  void Next() override { q_.Next(); }

 private:
  datalayer::TDataSet& q_;
};

}  // namespace

void TPitDataSet::OpenPitQuery(ostraktb::TOstrakQuery& pit, const TPrintState& s) {
  // Closed before the parameters change, so that Open runs the query anew for this transponder and
  // choice.
  pit.Close();
  pit.ParamByName("Ptransp")->SetAsInteger(s.transp);
  pit.ParamByName("PnoStampati")->SetAsBoolean(s.noStampati);
  pit.Open();
}

void TPitDataSet::First() {
  try {
    OpenPitQuery(pit_, s_);
    QueryPitRows rows(pit_);
    FirstPitPair(s_, rows);
  } catch (const std::exception&) {
    s_.pitEof = true;  // no pit records rather than a failed report
  }
}

void TPitDataSet::Next() {
  try {
    // A fresh adapter is enough here: the query has kept its place since First.
    QueryPitRows rows(pit_);
    NextPitPair(s_, rows);
  } catch (const std::exception&) {
    s_.pitEof = true;
  }
}

// --- nome --------------------------------------------------------------------

void TNameDataSet::First() {
  // Fetches the best lap for the transponder and day. It leaves nameDone alone, so the set has its
  // one row only if the state comes in with that flag false.
  try {
    meglio_.Close();
    meglio_.ParamByName("Ptransp")->SetAsInteger(s_.transp);
    meglio_.ParamByName("Pdata")->SetAsDateTime(s_.printDate);
    meglio_.Open();
    s_.bestLap = Ms(meglio_, "meglio");
  } catch (const std::exception&) {
    s_.bestLap = 0;
  }
}

TReportValue TNameDataSet::Value(const std::string& field) {
  return Guarded([&]() -> TReportValue {
    if (Is(field, "transp")) {
      // A driver with pit rows only still has a number on the slip.
      if (selection_.IsEmpty()) return std::to_string(s_.transp);
      return selection_.FieldByName("transp")->AsString();
    }
    if (Is(field, "nome")) {
      // A typed surname takes precedence over the driver table and is returned as it stands.
      if (!s_.typedSurname.empty()) return s_.typedSurname;
      if (!findNome_.Active() || findNome_.IsEmpty()) return std::string(" ");
      return Text(findNome_, "cognome") + " " + Text(findNome_, "nome");
    }
    const std::string best = laps::FormatLapTime(true, s_.bestLap);
    if (Is(field, "tmeglio")) return best;
    // "meglio" hides the time of a black-listed driver, while "tmeglio" above returns it
    // regardless.
    if (Is(field, "meglio")) {
      const int32_t transp = selection_.IsEmpty() ? s_.transp : selection_.FieldByName("transp")->AsInteger();
      return BlackListed(blackList_, transp) ? std::string("no") : best;
    }
    if (Is(field, "giri")) return int64_t{selection_.RecordCount()};
    return {};
  });
}

// --- giri --------------------------------------------------------------------

void TLapsDataSet::Next() { QuietNext(selection_); }
bool TLapsDataSet::Eof() { return QuietEof(selection_); }

TReportValue TLapsDataSet::Value(const std::string& field) {
  return Guarded([&]() -> TReportValue {
    if (Is(field, "ngiro")) return int64_t{selection_.FieldByName("nGiro")->AsInteger()};
    if (Is(field, "data")) return report::TDateTimeValue{selection_.FieldByName("data")->AsDateTime()};
    const int64_t lap = Ms(selection_, "tempo");
    // An exact match in milliseconds, so laps that tie for the best are all marked. It is answered
    // before the black-list and minimum-time checks, which do not affect it.
    if (Is(field, "flmeglio")) return lap == s_.bestLap;
    // A null split means the whole lap was asked for; the checks below are shared by both cases.
    const char* split = Is(field, "interm1") ? "interm1" : Is(field, "interm2") ? "interm2"
                        : Is(field, "interm3")                                 ? "interm3"
                                                                                : nullptr;
    if (!split && !Is(field, "tgiro")) return {};
    if (BlackListed(blackList_, selection_.FieldByName("transp")->AsInteger())) return std::string("no");
    // The limit is in seconds: with tMinimo 20, a lap of 19999 ms prints "cut" and one of 20000
    // prints its time. The splits of a short lap print "cut" too.
    if (lap < int64_t{s_.tMinimo} * 1000) return std::string("cut");
    if (!split) return laps::FormatLapTime(false, lap);
    const int64_t ms = Ms(selection_, split);
    // A split that was not recorded gives an empty text, not an unset value.
    return ms == 0 ? std::string() : laps::FormatLapTime(false, ms);
  });
}

// --- migliori ----------------------------------------------------------------

void TBestLapsDataSet::First() { QuietFirst(best_); }
void TBestLapsDataSet::Next() { QuietNext(best_); }
bool TBestLapsDataSet::Eof() { return QuietEof(best_); }

TReportValue TBestLapsDataSet::Value(const std::string& field) {
  return Guarded([&]() -> TReportValue {
    // Reading "transp" also stores the row's names and category, and "nome" and "categ" answer
    // from that copy. A template must therefore read "transp" first in each row.
    if (Is(field, "transp")) {
      s_.bestName = Text(best_, "nome");
      s_.bestSurname = Text(best_, "cognome");
      s_.bestCateg = Text(best_, "categ");
      return best_.FieldByName("transp")->AsString();
    }
    if (Is(field, "data")) return report::TDateTimeValue{best_.FieldByName("data")->AsDateTime()};
    if (Is(field, "nome")) return s_.bestSurname + " " + s_.bestName;
    if (Is(field, "categ")) return s_.bestCateg;
    if (Is(field, "tMeglio")) {
      if (BlackListed(blackList_, best_.FieldByName("transp")->AsInteger())) return std::string("no");
      return laps::FormatLapTime(false, Ms(best_, "tempo"));
    }
    return {};
  });
}

// --- tables and queries as they are --------------------------------------------

void TBoundDataSet::First() {
  try {
    // A set that is already open is not reopened, only moved to its first row. Without
    // openOnFirst_ a closed set stays closed and gives no rows.
    if (openOnFirst_ && !data_.Active()) data_.Open();
  } catch (const std::exception&) {
    return;  // not open: the walk has no row
  }
  QuietFirst(data_);
}
void TBoundDataSet::Next() { QuietNext(data_); }
bool TBoundDataSet::Eof() { return QuietEof(data_); }

TReportValue TBoundDataSet::Value(const std::string& field) {
  return Guarded([&]() -> TReportValue {
    // An unknown name, a null field and a closed set all end as an unset value.
    datalayer::TField* f = data_.Active() ? data_.FindField(field) : nullptr;
    if (!f || f->IsNull()) return {};
    switch (f->DataType()) {
      case datalayer::ftString: case datalayer::ftFixedChar: case datalayer::ftWideString:
      case datalayer::ftMemo:
        return platform::Cp1252ToUtf8(f->AsString());
      case datalayer::ftSmallint: case datalayer::ftInteger: case datalayer::ftWord:
      case datalayer::ftAutoInc: case datalayer::ftLargeint:
        // The integer types are widened to 64 bits, so a template sees one integer kind whatever
        // the column's width.
        return int64_t{f->AsLargeInt()};
      case datalayer::ftBoolean: return f->AsBoolean();
      case datalayer::ftDate: case datalayer::ftTime: case datalayer::ftDateTime: case datalayer::ftTimeStamp:
        return report::TDateTimeValue{f->AsDateTime()};
      // Types not listed above go out as their text.
      default: return platform::Cp1252ToUtf8(f->AsString());
    }
  });
}

}  // namespace ui
