// TFormMain's pages and lap grids: the column lists, the cell hooks, the
// pages shown (the data module opens their queries, LapData::OpenPage), row
// selection, F5 and sorting.
// - The black list is read into a sorted list whenever its table changes, so
//   painting never moves a cursor.
#include <QAction>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "laps/DriverNames.h"
#include "platform/DateTime.h"
#include "ui/LapGrid.h"
#include "ui/LapGridCells.h"
#include "ui/MainWindow.h"
#include "ui/TextFormat.h"
#include "ui/WaitCursor.h"

namespace ui {
namespace {

using C = LapGridColumn;

// The number is the grid's own, as in XDBGrid1 to XDBGrid6; BuildGrids gives number 5 to
// BlackListColumns instead. The race grid (6) takes its own set and returns early, grid 4 reads
// its lap time from tGiro and has no Pit column, and grid 1 alone has the speed. The keys are what
// CellTextOf and the hooks look up, so a renamed key must be renamed there too.
std::vector<LapGridColumn> LapColumns(int grid) {
  const bool race = grid == 6;
  const char* dot = grid == 1 ? "." : "";
  std::vector<LapGridColumn> v;
  v.push_back({"idx", "idx", "idx", nullptr, nullptr, true});
  // No field stands behind the position: the cell-text hook makes it from the row's place in the
  // grid, so it follows whatever race order is in force.
  if (race) v.push_back({.field = "", .key = "posizione", .italian = "Pos.", .english = nullptr, .byRow = true});
  const char* transpTitle = grid == 3 ? "" : (grid == 1 || race) ? "Transp." : "Transp";
  v.push_back({"transp", "transp", transpTitle, nullptr,
               (grid == 1 || race) ? "Transponder" : nullptr, false, CellFont::kTransponder});
  const CellFont name = race ? CellFont::kRaceName : CellFont::kName;
  v.push_back({"cognome", "cognome", "Cognome", "Last name", nullptr, false, name});
  v.push_back({"nome", "nome", "Nome", nullptr, nullptr, false, name});
  if (race) {
    v.push_back({"nGiro", "ngiro", "Giri", nullptr, nullptr, false, CellFont::kRaceTime});
    v.push_back({"tTotale", "ttotale", "T.Totale", "T.Time", nullptr, false, CellFont::kRaceTime});
    v.push_back({"tempo", "tempo", "T.Giro", "T. Lap ", nullptr, false, CellFont::kRaceTime});
    v.push_back({"best", "best", "Best", nullptr, nullptr, false, CellFont::kRaceBest});
    v.push_back({"categ", "categ", "Categ.", nullptr, "Categoria"});
    v.push_back({"hits", "hits", "Hits", nullptr});
    v.push_back({"strength", "strength", "Strength", nullptr});
    v.push_back({"battlow", "battlow", "Battery", nullptr, "Tensione Batteria"});
    return v;
  }
  v.push_back({"nGiro", "ngiro", "Giro", nullptr});
  if (grid == 4)
    v.push_back({"tGiro", "tgiro", "Tempo", nullptr, nullptr, false, CellFont::kLapTime});
  else
    v.push_back({"tempo", "tempo", "Tempo", nullptr, nullptr, false, CellFont::kLapTime});
  for (const char* i : {"interm1", "interm2", "interm3"}) {
    static const char* const titles[] = {"Interm1", "Interm2", "Interm3"};
    // The seventh character picks the title: for "interm2" it is '2', and '2' - '1' = 1 gives
    // "Interm2". A key added to the loop needs a digit there that stays within titles.
    v.push_back({i, i, titles[i[6] - '1'], nullptr});
  }
  if (grid == 1)
    v.push_back({"", "vel", "Velocita'", "Speed", "Velocita' media in km/h"});
  v.push_back({"data", "data", "Data", nullptr});
  v.push_back({"categ", "categ", grid == 1 ? "Categ." : "Categ", nullptr, "Categoria"});
  v.push_back({"hits", "hits", "Hits", nullptr});
  v.push_back({"strength", "strength", "Strength", nullptr});
  v.push_back({"trTemp", "trtemp", grid == 1 ? "Temp." : "Temp", nullptr, "Temperatura transponder"});
  v.push_back({"trVolt", "trvolt", "Volt", nullptr, "Tensione transponder"});
  v.push_back({"battlow", "battlow", "Battery", nullptr, "Tensione Batteria"});
  if (grid != 4) v.push_back({"tipo", "tipo", "Pit", nullptr});
  (void)dot;
  return v;
}

// The two name columns have a key but no field name. CellTextOf gives kField for both, so the
// cell-text hook leaves their text alone.
std::vector<LapGridColumn> BlackListColumns() {
  return {{"transp", "transp", "Transp", nullptr, nullptr, false, CellFont::kTransponder},
          {"", "cognome", "Cognome", "Last name", nullptr, false, CellFont::kName},
          {"", "nome", "Nome", nullptr, nullptr, false, CellFont::kName}};
}

// What a column's cell text is made of: its field's own text, or a text the
// cell-text hook works out (then the field's own is never needed).
enum class CellText {
  kField, kLap, kTotal, kSplit, kSpeed, kBattLow,
  kReading, kTemp, kVolt, kPit, kLapNumber, kPosition, kDateTime
};

// The date and time of a row as the operator reads them, not the stored text.
const char kDateTimePicture[] = "dd/mm/yyyy hh:nn:ss";

// Compares whole keys, case included, and anything unlisted falls back to kField. The linear
// search runs when the columns and hooks are set up, not per cell.
CellText CellTextOf(const std::string& key) {
  static const std::pair<const char*, CellText> kKinds[] = {
      {"tempo", CellText::kLap},        {"tgiro", CellText::kLap},
      {"best", CellText::kLap},         {"ttotale", CellText::kTotal},
      {"interm1", CellText::kSplit},    {"interm2", CellText::kSplit},
      {"interm3", CellText::kSplit},    {"vel", CellText::kSpeed},
      {"battlow", CellText::kBattLow},  {"hits", CellText::kReading},
      {"strength", CellText::kReading}, {"trtemp", CellText::kTemp},
      {"trvolt", CellText::kVolt},      {"tipo", CellText::kPit},
      {"ngiro", CellText::kLapNumber},  {"posizione", CellText::kPosition},
      {"data", CellText::kDateTime}};
  for (const auto& [name, kind] : kKinds)
    if (key == name) return kind;
  return CellText::kField;
}

// Marks the columns whose text the hook supplies: "hits" becomes true, "nome" stays false. The
// flag and the switch in SetGridHooks both rest on CellTextOf, which keeps them in agreement.
std::vector<LapGridColumn> WithHookTexts(std::vector<LapGridColumn> columns) {
  for (LapGridColumn& c : columns) c.textFromHook = CellTextOf(c.key) != CellText::kField;
  return columns;
}

// One null answer covers a column the grid lacks (a negative number), a row without fields, a
// number past the end and a database NULL. The hooks therefore test a single pointer before
// reading a value.
const datalayer::TField* FieldAt(const DataSetRowView& row, int column) {
  if (column < 0 || !row.Fields || size_t(column) >= row.Fields->size()) return nullptr;
  const datalayer::TField* f = (*row.Fields)[column];
  return f && !f->IsNull() ? f : nullptr;
}

}  // namespace

// Grid n sits at grids_[n - 1] and shows the data set of TLapGrid value n, so the array, the grid
// names and that enumeration must keep the same order.
void TFormMain::BuildGrids() {
  static const char* const pageNames[] = {"PAG_tutti",    "PAG_pilota",    "PAG_oggi",
                                          "PAG_migliori", "PAG_blackList", "PAG_gara"};
  for (int n = 1; n <= 6; ++n) {
    grids_[n - 1] = new LapGrid(QString("XDBGrid%1").arg(n));
    // The columns must be in place before SetGridHooks runs below, because it takes their kinds
    // and positions from the grid at that moment.
    grids_[n - 1]->SetColumns(WithHookTexts(n == 5 ? BlackListColumns() : LapColumns(n)),
                              lang_.Language());
  }
  for (int n = 1; n <= 5; ++n) {
    auto* page = new QWidget;
    // ShowPage and LMDPageControl2Change recognise a page by this object name; the tab's text
    // plays no part there.
    page->setObjectName(pageNames[n - 1]);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grids_[n - 1]);
    pages_->addTab(page, pageNames[n - 1]);
  }
  pages_->addTab(BuildRacePage(), "PAG_gara");
  for (int n = 1; n <= 6; ++n) {
    auto source = std::make_unique<datalayer::TDataSource>(nullptr);
    source->SetDataSet(data_.Source(static_cast<laps::TLapGrid>(n)));
    source->SetAutoEdit(false);
    grids_[n - 1]->Model().SetDataSource(source.get());
    // The model is given a plain pointer while sources_ owns the object. Growth of the vector
    // moves only the owning pointers, so the address the model was given stays good.
    sources_.push_back(std::move(source));
    WireGrid(grids_[n - 1], n);
    SetGridHooks(grids_[n - 1]);
  }
  // The black list as read while painting follows every change of its table;
  // the data module's own handlers still run first, and get their place back
  // when the window goes.
  datalayer::TDataSet* black = data_.Source(laps::TLapGrid::kBlackList);
  for (auto* e : {&black->AfterPost, &black->AfterDelete, &black->AfterRefresh, &black->AfterClose,
                  &black->AfterOpen}) {
    // The earlier handler is kept twice: here, with the place it came from, so it can be put back,
    // and inside the new handler, which calls it first. It must be saved before the assignment
    // below overwrites it.
    blackListEvents_.push_back({e, *e});
    *e = [this, previous = *e](datalayer::TDataSet* d) {
      if (previous) previous(d);
      BlackListChanged();
    };
  }
  // Starts the race grid in the order that XDBGrid6TitleClick also sets for a column other than
  // laps and total time.
  data_.SetRaceOrder(false);
}

// Grids 1 to 4 select a driver on a click, 1 and 3 also when a row is pressed. Only 2, 3 and 6
// react to their titles, and 6 has a handler of its own because it knows just two orders. Grid 5
// gets the refresh key alone, which GridRefreshKey leaves without effect.
void TFormMain::WireGrid(LapGrid* grid, int number) {
  if (number <= 4) connect(grid, &LapGrid::cellClicked, this, [this, grid] { SelectRow(grid); });
  if (number == 1 || number == 3)
    connect(grid, &LapGrid::rowPressed, this, [this, grid] { SelectRow(grid); });
  connect(grid, &LapGrid::refreshRequested, this, [this, grid] { GridRefreshKey(grid); });
  auto* header = grid->horizontalHeader();
  if (number == 2 || number == 3) {
    header->setSortIndicatorShown(true);
    connect(header, &QHeaderView::sectionClicked, this,
            [this, grid](int column) { XDBGrid3OrderChanged(grid, column); });
  }
  if (number == 6) {
    header->setSortIndicatorShown(true);
    connect(header, &QHeaderView::sectionClicked, this, &TFormMain::XDBGrid6TitleClick);
  }
}

// Installs one hook for the cell's text and one for its look. The kinds and the two column numbers
// are worked out once and captured, so a grid given other columns later needs its hooks set again.
void TFormMain::SetGridHooks(LapGrid* grid) {
  std::vector<CellText> kinds;
  for (const LapGridColumn& c : grid->Columns()) kinds.push_back(CellTextOf(c.key));
  const int transp = grid->ColumnOf("transp"), tempo = grid->ColumnOf("tempo");
  grid->Model().SetCellTextHook([this, kinds = std::move(kinds), transp, tempo](
                                    const DataSetRowView& row, int column, QString& text) {
    const datalayer::TField* f = FieldAt(row, column);
    // Called only for the time columns, so other cells skip the list search. A row without a
    // transponder counts as not listed.
    const auto black = [&] {
      const datalayer::TField* t = FieldAt(row, transp);
      return t && BlackListed(t->AsInteger());
    };
    switch (kinds[size_t(column)]) {
      case CellText::kField: break;
      case CellText::kLap:
        // The settings are read as the cell is painted, so a changed tMinimo shows at the next
        // repaint without new hooks. Of the time kinds only the lap passes this limit; totals and
        // splits pass 0.
        text = f ? TimeCellText(TimeColumn::kLap, f->AsMilliseconds(), black(), data_.Settings().tMinimo) : "";
        // A lap without a time stays empty, except that a black-listed transponder still shows
        // "no". Totals and splits without a value stay empty either way.
        if (!f && black()) text = "no";
        break;
      case CellText::kTotal:
        text = f ? TimeCellText(TimeColumn::kTotal, f->AsMilliseconds(), black(), 0) : "";
        break;
      case CellText::kSplit:
        text = f ? TimeCellText(TimeColumn::kSplit, f->AsMilliseconds(), black(), 0) : "";
        break;
      case CellText::kSpeed: {
        // The speed column has no field, so f is null here and the lap time is taken from the
        // row's tempo column instead.
        const datalayer::TField* lap = FieldAt(row, tempo);
        text = lap ? SpeedCellText(lap->AsMilliseconds(), data_.Settings().lunghezza) : "";
        break;
      }
      case CellText::kBattLow: text = f ? BattLowCellText(f->AsBoolean()) : ""; break;
      case CellText::kReading: text = f ? ReadingCellText(f->AsInteger()) : ""; break;
      case CellText::kTemp: text = f ? TempCellText(f->AsFloat()) : ""; break;
      case CellText::kVolt: text = f ? VoltCellText(f->AsFloat()) : ""; break;
      case CellText::kPit: text = f ? PitCellText(f->AsInteger()) : ""; break;
      case CellText::kLapNumber: text = f ? LapNumberCellText(f->AsInteger()) : ""; break;
      case CellText::kPosition: text = PositionCellText(row.Row); break;
      case CellText::kDateTime:
        // In the picture mm is the month and nn the minutes, so the two must not be swapped.
        text = f ? FormatDateTime(kDateTimePicture, platform::MsFromDateTime(f->AsDateTime())) : "";
        break;
    }
  });
  // The black list grid takes its texts from the hook but no styling, and it has no date column to
  // fit.
  if (grid == grids_[4]) return;
  FitDateColumn(grid);
  // A row's cells are styled one after another from its first column, so its
  // readings are read once per row: again whenever the column does not move on.
  struct RowReadings {
    // No real row is -1, so the first cell styled does not match and reads its row.
    int row = -1;
    int32_t recNo = 0;
    int column = -1;
    LapRowReadings readings;
  };
  // Each column's key and fonts, made again when the grid's font or the
  // fixed-pitch font they come from changed (the resolve mask too: the
  // delegate resolves the cell's font against the view's): every cell asks.
  struct ColumnLooks {
    QFont base, fixed;
    std::vector<QString> keys;
    std::vector<QFont> plain, bold;
  };
  // Each grid gets its own pair of caches. They are held by pointer because the lambda's captures
  // are const, while what they point to can still be written.
  auto last = std::make_shared<RowReadings>();
  auto looks = std::make_shared<ColumnLooks>();
  grid->Model().SetStyleHook([this, grid, last, looks](const DataSetRowView& row, int column,
                                                       DataSetCellStyle& style) {
    const LapGridColumn& col = grid->Columns()[column];
    // After columns 0, 1 and 2 of row 4, column 3 uses the stored readings; a repaint that starts
    // again at column 0 reads them afresh and so picks up changed values. The record number is
    // compared too, since after scrolling the same row can hold another record.
    if (column <= last->column || row.Row != last->row || row.RecNo != last->recNo) {
      const auto value = [&](const char* key) { return FieldAt(row, grid->ColumnOf(key)); };
      LapRowReadings readings;
      // A column this grid lacks, or a NULL in it, leaves the reading at its default.
      if (auto* f = value("battlow")) readings.battlow = f->AsBoolean();
      if (auto* f = value("hits")) readings.hits = f->AsInteger();
      if (auto* f = value("strength")) readings.strength = f->AsInteger();
      if (auto* f = value("tipo")) readings.tipo = f->AsInteger();
      // Grid 4 has its lap time under another key, as LapColumns lays down.
      if (auto* f = value(grid == grids_[3] ? "tgiro" : "tempo")) readings.tempoMs = f->AsMilliseconds();
      *last = RowReadings{row.Row, row.RecNo, column, readings};
    }
    // Also moved on for cells served from the store. Otherwise, after columns 0 to 2, a repaint of
    // column 2 alone would still compare with 0 and show old readings.
    last->column = column;
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const auto same = [](const QFont& a, const QFont& b) {
      return a == b && a.resolveMask() == b.resolveMask();
    };
    // The key list starts empty, so the size test alone makes the first call build the looks,
    // whatever the fonts are.
    if (looks->keys.size() != grid->Columns().size() || !same(looks->base, grid->font()) ||
        !same(looks->fixed, fixed)) {
      looks->base = grid->font();
      looks->fixed = fixed;
      looks->keys.clear();
      looks->plain.clear();
      looks->bold.clear();
      for (const LapGridColumn& c : grid->Columns()) {
        looks->keys.push_back(QString::fromStdString(c.key));
        looks->plain.push_back(FontOf(c.font, looks->base));
        looks->bold.push_back(looks->plain.back());
        looks->bold.back().setBold(true);
      }
    }
    const LapRowReadings& readings = last->readings;
    // bestLapShown_ is read at each call, not captured as a value, so a page change needs only a
    // redraw to move the highlight.
    const LapCellColours c =
        CellColours(looks->keys[size_t(column)], readings, bestLapShown_, false);
    style.Font = (c.bold ? looks->bold : looks->plain)[size_t(column)];
    if (c.background) style.Background = *c.background;
    if (c.foreground) style.Foreground = *c.foreground;
    // Set after the reading colours, so the race grid's blue and green texts win over a foreground
    // from CellColours, while its background remains.
    if (col.font == CellFont::kRaceName || col.font == CellFont::kRaceTime)
      style.Foreground = QColor(0, 0, 255);
    if (col.font == CellFont::kRaceBest) style.Foreground = QColor(0, 128, 0);
  });
}

// Black list.

void TFormMain::BlackListChanged() {
  // The new list is built aside. A table that is closed or not in browse state leaves it empty,
  // and then no transponder counts as listed.
  std::vector<int32_t> list;
  datalayer::TDataSet* b = data_.Source(laps::TLapGrid::kBlackList);
  if (b->Active() && b->State() == datalayer::dsBrowse) {
    // The walk below moves the table's own cursor. The bookmark puts it back, and the controls are
    // switched off so that attached views do not follow each step.
    const datalayer::TBookmark mark = b->GetBookmark();
    b->DisableControls();
    try {
      for (b->First(); !b->Eof(); b->Next()) list.push_back(b->FieldByName("transp")->AsInteger());
      if (!mark.empty()) b->GotoBookmark(mark);
    } catch (const std::exception&) {
      // An unreadable list leaves what was read; the lap engine reads the table itself.
    }
    // Placed after the catch so that a failed read also switches the controls on again.
    b->EnableControls();
  }
  // BlackListed uses a binary search, which gives right answers only on a sorted list; duplicates
  // do no harm.
  std::sort(list.begin(), list.end());
  blackList_ = std::move(list);
  // The list also changes the time texts of the lap grids, so the other grids are redrawn along
  // with the black list's own.
  for (LapGrid* g : grids_) g->Model().RedrawAll();
  // The page's count follows the list.
  if (pages_->currentWidget() && pages_->currentWidget()->objectName() == "PAG_blackList" && b->Active())
    status_[1]->setText(QString("Sel.: %1").arg(b->RecordCount()));
}

// The date column wide enough for its text (a layout saved narrower too:
// a cut date helps nobody).
void TFormMain::FitDateColumn(LapGrid* grid) {
  // The race grid has no such column and leaves here.
  const int column = grid->ColumnOf("data");
  if (column < 0) return;
  // The picture gives 19 characters for a four-digit year, so the zero moment serves as a sample,
  // with 16 pixels to spare. The column is only ever widened: if 140 is needed, 100 becomes 140
  // and 200 stays.
  const int needed = grid->fontMetrics().horizontalAdvance(FormatDateTime(kDateTimePicture, 0)) + 16;
  if (grid->columnWidth(column) < needed) grid->setColumnWidth(column, needed);
}

bool TFormMain::BlackListed(int32_t transponder) const {
  return std::binary_search(blackList_.begin(), blackList_.end(), transponder);
}

// Pages.

void TFormMain::ShowPage(const QString& pageName) {
  // An unknown name leaves the current page in place. The search goes through nested children too,
  // so another widget under pages_ must not carry a page's name.
  if (QWidget* page = pages_->findChild<QWidget*>(pageName))
    pages_->setCurrentWidget(page);
}

// Brings data, buttons and status line in step with the page now shown; GridRefreshKey also runs
// it for grids 2 to 4, so it must bear being called again on the same page.
void TFormMain::LMDPageControl2Change() {
  datalayer::TDataSet* giri = data_.Source(laps::TLapGrid::kAllLaps);
  if (!giri) return;
  const QString page = pages_->currentWidget() ? pages_->currentWidget()->objectName() : "";
  // Cleared first, so that a page without a best lap of its own does not keep the previous page's
  // highlight.
  bestLapShown_ = 0;
  if (giri->Active()) giri->Refresh();
  // Must come before OpenPageQuery, which switches printing and finding on for the today page
  // whatever was decided here.
  actStampa_->setEnabled(page != "PAG_gara" && data_.Selection().idx > 0);
  findButton_->setEnabled(page == "PAG_tutti");
  if (page == "PAG_tutti") status_[1]->clear();
  OpenPageQuery(page);
  // The best laps query stays open only while its page is shown; a change to another page closes
  // it.
  if (page == "PAG_migliori")
    OpenBestLapsPage();
  else
    data_.ClosePage(laps::TLapGrid::kBestLaps);
  // Comes after OpenPageQuery, so the best lap is asked for once the page's query has been opened.
  if (page == "PAG_pilota" || page == "PAG_oggi") ReadBestLapShown(page == "PAG_pilota");
  datalayer::TDataSet* black = data_.Source(laps::TLapGrid::kBlackList);
  if (page == "PAG_blackList" && black->Active())
    status_[1]->setText(QString("Sel.: %1").arg(black->RecordCount()));
  datalayer::TDataSet* race = data_.Source(laps::TLapGrid::kRace);
  // A race table that is not open stays closed; an open one is closed and opened again instead of
  // refreshed.
  if (page == "PAG_gara" && race->Active()) {
    race->Close();
    race->Open();
  }
  // Last, because the cell colours depend on the best lap read above.
  for (LapGrid* g : grids_) g->Model().RedrawAll();
}

// Serves the driver and today pages and returns at once for others, leaving their status text and
// buttons alone.
void TFormMain::OpenPageQuery(const QString& page) {
  const bool driver = page == "PAG_pilota";
  if (!driver && page != "PAG_oggi") return;
  WaitCursor wait;
  const laps::TLapGrid grid = driver ? laps::TLapGrid::kDriverLaps : laps::TLapGrid::kTodayLaps;
  data_.OpenPage(grid);
  status_[1]->setText(QString("Sel.: %1").arg(data_.Source(grid)->RecordCount()));
  if (!driver) {
    findButton_->setEnabled(true);
    actStampa_->setEnabled(true);
  }
}

// An error ends here, so the page change still reaches its redraw. If the query fails to open, the
// count panel keeps its earlier text.
void TFormMain::OpenBestLapsPage() {
  WaitCursor wait;
  try {
    data_.OpenPage(laps::TLapGrid::kBestLaps);
    status_[1]->setText(QString("Sel.: %1").arg(data_.Source(laps::TLapGrid::kBestLaps)->RecordCount()));
  } catch (const std::exception&) {
    // The page shows what the query had.
  }
}

// A failed read gives 0, which means no highlight, and does not stop the page change.
void TFormMain::ReadBestLapShown(bool driverPage) {
  try {
    bestLapShown_ = data_.BestLapOf(driverPage ? laps::TLapGrid::kDriverLaps : laps::TLapGrid::kTodayLaps);
  } catch (const std::exception&) {
    bestLapShown_ = 0;
  }
}

// Selection, keys and order.

void TFormMain::SelectRow(LapGrid* grid) {
  // Hands over the data set and no row number, so the row that counts is the one its cursor stands
  // on.
  datalayer::TDataSource* source = grid->Model().DataSource();
  if (source && source->DataSet()) names_->ShowSelectedDriver(*source->DataSet());
}

// Grids 1 and 6 refresh their data set and jump to its first row. Grids 2 to 4 go through the
// whole page change, which opens their query again and, for 2 and 3, reads the best lap anew. Grid
// 5 does nothing.
void TFormMain::GridRefreshKey(LapGrid* grid) {
  if (grid == grids_[0] || grid == grids_[5]) {
    datalayer::TDataSet* d = grid->Model().DataSource()->DataSet();
    if (d && d->Active()) {
      d->Refresh();
      d->First();
    }
  } else if (grid == grids_[1] || grid == grids_[2] || grid == grids_[3]) {
    LMDPageControl2Change();
  }
}

// The first click on a title sorts ascending, a second on the same one descending. A click on
// another column starts ascending, and so does a return to the first, because only the last field
// is remembered, separately for each grid.
void TFormMain::XDBGrid3OrderChanged(LapGrid* grid, int column) {
  const int n = grid == grids_[1] ? 2 : 3;
  SortState& s = sort_[n - 1];
  const LapGridColumn& col = grid->Columns()[column];
  if (col.field.empty()) return;  // computed columns do not sort
  if (s.field == col.field) {
    s.descending = !s.descending;
  } else {
    s.field = col.field;
    s.descending = false;
  }
  WaitCursor wait;
  data_.SetPageOrder(static_cast<laps::TLapGrid>(n), s.field, s.descending);
  // Set from the stored state after the order is applied, so the arrow shows the order really
  // asked for and not the header's own reaction to the click.
  grid->horizontalHeader()->setSortIndicator(
      column, s.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// The race has two orders and a repeated click does not reverse them. A click on "ttotale" orders
// by laps with a descending arrow on that column; one on "nome" gives the other order, with an
// ascending arrow on "best" instead of the clicked title.
void TFormMain::XDBGrid6TitleClick(int column) {
  const std::string& key = grids_[5]->Columns()[column].key;
  const bool byLaps = key == "ngiro" || key == "ttotale";
  data_.SetRaceOrder(byLaps);
  const int indicator = byLaps ? column : grids_[5]->ColumnOf("best");
  grids_[5]->horizontalHeader()->setSortIndicator(
      indicator, byLaps ? Qt::DescendingOrder : Qt::AscendingOrder);
}

}  // namespace ui
