// The data sets the report templates read, and the print window's state
// they answer from. Four are our own: "nome" (one row, the driver of a lap
// report), "giri" (the rows of the lap selection), "migliori" (the rows of
// the data module's best-laps query) and "giriPIT" (one record per spell on
// the track, from pit-out to pit-in). The others bind a table or query of the
// engine as it is.
//
// Invariants:
// - Times are integer milliseconds: lap and split times as durations,
//   date-times as milliseconds since 30 December 1899 (the wall clock's unit).
// - Every text taken from the engine is converted from Windows-1252 once,
//   here; a value whose making fails is unset, never a failure of the report.
// - A pit record has a part only when it read a pit-out and a pit-in not
//   earlier than it, and at most one part; the total sums the parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/report/ReportValue.h"

namespace datalayer {
class TDataSet;
}
namespace ostraktb {
class TOstrakQuery;
}

namespace ui {

struct TPrintState {
  int32_t transp = 0;
  double printDate = 0;  // day of the laps to print; 0: every day
  std::string typedSurname;
  bool nameDone = false;
  int64_t bestLap = 0;  // ms
  bool pitEof = false;
  int64_t pitIn = 0, pitOut = 0, pitPart = 0, pitTotal = 0;  // ms (parts and total as durations)
  std::string bestName, bestSurname, bestCateg;             // UTF-8
  int32_t tMinimo = 0;                                      // whole seconds
  bool noStampati = false;                                  // the "solo Non stampati" choice
};

// The pit rows of one transponder in time order: tipo 1 pit-in, 2 pit-out.
struct TPitRow {
  int32_t tipo = 0;
  int64_t dataMs = 0;
};
class IPitRows {
 public:
  virtual ~IPitRows() = default;
  virtual bool Empty() = 0;
  virtual bool AtEnd() = 0;
  virtual TPitRow Row() = 0;
  virtual void Next() = 0;
};

// The pairing of pit rows into records (the walk of "giriPIT").
void FirstPitPair(TPrintState& s, IPitRows& rows);
void NextPitPair(TPrintState& s, IPitRows& rows);
// Field values of the current record: "hh:nn:ss" or "-" for 0; totsec an integer or "-".
report::TReportValue PitValue(const TPrintState& s, const std::string& field);

// Whether the data module's black-list table is open and holds `transp`.
bool BlackListed(datalayer::TDataSet* blackList, int32_t transp);

// "nome" and "giri" over the lap selection, "migliori" over the best-laps
// query, "giriPIT" over the pit query; the print window owns the state and
// the queries.
class TNameDataSet : public report::IReportDataSet {
 public:
  TNameDataSet(TPrintState& s, datalayer::TDataSet& selection, ostraktb::TOstrakQuery& meglio,
               datalayer::TDataSet& findNome, datalayer::TDataSet* blackList)
      : s_(s), selection_(selection), meglio_(meglio), findNome_(findNome), blackList_(blackList) {}
  void First() override;
  void Next() override { s_.nameDone = true; }
  bool Eof() override { return s_.nameDone; }
  report::TReportValue Value(const std::string& field) override;

 private:
  TPrintState& s_;
  datalayer::TDataSet& selection_;
  ostraktb::TOstrakQuery& meglio_;
  datalayer::TDataSet& findNome_;
  datalayer::TDataSet* blackList_;
};

class TLapsDataSet : public report::IReportDataSet {
 public:
  TLapsDataSet(TPrintState& s, datalayer::TDataSet& selection, datalayer::TDataSet* blackList)
      : s_(s), selection_(selection), blackList_(blackList) {}
  void First() override {}  // the walk starts at the freshly opened selection's first row
  void Next() override;
  bool Eof() override;
  report::TReportValue Value(const std::string& field) override;

 private:
  TPrintState& s_;
  datalayer::TDataSet& selection_;
  datalayer::TDataSet* blackList_;
};

class TBestLapsDataSet : public report::IReportDataSet {
 public:
  TBestLapsDataSet(TPrintState& s, datalayer::TDataSet& best, datalayer::TDataSet* blackList)
      : s_(s), best_(best), blackList_(blackList) {}
  void First() override;
  void Next() override;
  bool Eof() override;
  report::TReportValue Value(const std::string& field) override;

 private:
  TPrintState& s_;
  datalayer::TDataSet& best_;
  datalayer::TDataSet* blackList_;
};

class TPitDataSet : public report::IReportDataSet {
 public:
  TPitDataSet(TPrintState& s, ostraktb::TOstrakQuery& pit) : s_(s), pit_(pit) {}
  void First() override;
  void Next() override;
  bool Eof() override { return s_.pitEof; }
  report::TReportValue Value(const std::string& field) override { return PitValue(s_, field); }
  // Opens the pit query for the state's transponder and choice.
  static void OpenPitQuery(ostraktb::TOstrakQuery& pit, const TPrintState& s);

 private:
  TPrintState& s_;
  ostraktb::TOstrakQuery& pit_;
};

// A table or query as it is: fields by name, texts converted. With
// `openOnFirst` the walk opens it at First (and the caller closes it).
class TBoundDataSet : public report::IReportDataSet {
 public:
  TBoundDataSet(datalayer::TDataSet& data, bool openOnFirst) : data_(data), openOnFirst_(openOnFirst) {}
  void First() override;
  void Next() override;
  bool Eof() override;
  report::TReportValue Value(const std::string& field) override;

 private:
  datalayer::TDataSet& data_;
  bool openOnFirst_;
};

}  // namespace ui
