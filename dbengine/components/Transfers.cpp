// The dataset transfers: delimited text in and out of the table, and the
// table as a stream. The table runs them on its cursor, or on a temporary
// one while closed (WithTransferCursor); the query on its result cursor.
// Also the data-lost dispatcher of the long operations' events (the others
// are templates in OstrakDataSet.h).
//
// Rules kept:
// - An import or export names its fields up front: a listed name the table
//   lacks raises before any row moves ("Field '%s' not found" on import,
//   the engine's error on export); more than 1024 names are refused. The
//   definition array holds exactly the listed fields.
// - The cursor's progress callback is cleared on every path; it relays only
//   to an event that has a handler, and the cursor is told to report only
//   then.
// - An open dataset leaves browse state first and finds its record again
//   afterwards.
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/components/InputChecks.h"
#include "dbengine/components/OstrakDataSet.h"
#include "dbengine/cursor/Cursor.h"

namespace ostraktb {

namespace {

constexpr size_t kMaxTransferFields = 1024;

// The progress callback of a cursor for one transfer, cleared on every path.
class TProgressScope {
 public:
  TProgressScope(ostrak::TOstrakCursor& cursor, const ostrak::TOstrakMethodRef& relay)
      : cursor_(cursor), relay_(relay.Code != nullptr) {
    cursor_.ProgressCallback = relay;
  }
  ~TProgressScope() { cursor_.ProgressCallback = {}; }
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;
  bool Relay() const { return relay_; }

 private:
  ostrak::TOstrakCursor& cursor_;
  bool relay_;
};

void CheckFieldCount(const std::vector<std::string>& fields, const datalayer::TComponent* component) {
  if (fields.size() > kMaxTransferFields) {
    datalayer::DatabaseError("Too many fields: at most " + std::to_string(kMaxTransferFields), component);
  }
}

}  // namespace

void TOstrakDataSet::RelayDataLost(void* data, uint8_t cause, const std::string& context, bool& continueIt,
                                   bool& stopAsking) {
  auto* dataSet = static_cast<TOstrakDataSet*>(data);
  if (!dataSet->OnDataLost) return;
  const TDataLossCause known = cause <= dlFieldConversion ? static_cast<TDataLossCause>(cause) : dlUnknown;
  dataSet->OnDataLost(dataSet, known, context, continueIt, stopAsking);
}

void TOstrakDataSet::WithTransferCursor(const std::function<void(ostrak::TOstrakCursor&)>& body) {
  CheckActive();
  body(*cursor_);
}

void TOstrakDataSet::ImportTable(const std::string& fileName, char delimiter, const std::vector<std::string>& fields,
                                 const std::string& dateFormat, const std::string& timeFormat, char decimalChar,
                                 bool firstLineNames) {
  CheckFieldCount(fields, this);
  if (Active()) CheckBrowseMode();
  WithTransferCursor([&](ostrak::TOstrakCursor& cursor) {
    // Copies, so that the array stays valid whatever the cursor does with its own.
    std::vector<ostrak::TOstrakFieldDesc> copies;
    if (!fields.empty()) {
      for (const std::string& name : fields) {
        if (name.find('\0') != std::string::npos || !cursor.FieldExists(name)) {
          datalayer::DatabaseErrorFmt(datalayer::texts::kFieldNotFound, {Shown(name)}, this);
        }
        copies.push_back(cursor.GetFieldDefByName(name));
      }
    } else if (!firstLineNames) {
      for (uint32_t number = 1; number <= cursor.GetFieldCount(); ++number) copies.push_back(cursor.GetFieldDef(number));
    }
    std::vector<const ostrak::TOstrakFieldDesc*> defs;
    for (const ostrak::TOstrakFieldDesc& def : copies) defs.push_back(&def);
    TProgressScope progress(cursor, ProgressRelay<&TOstrakDataSet::OnImportProgress>());
    cursor.ImportTable(fileName, delimiter, static_cast<uint16_t>(defs.size()), defs.data(),
                       static_cast<uint16_t>(kMaxTransferFields), dateFormat, timeFormat, decimalChar, firstLineNames,
                       progress.Relay());
  });
  if (!Active()) return;
  CursorPosChanged();
  UpdateCursorPos();
  Resync({});
}

void TOstrakDataSet::ExportTable(const std::string& fileName, char delimiter, const std::vector<std::string>& fields,
                                 const std::string& dateFormat, const std::string& timeFormat, char decimalChar,
                                 bool firstLineNames) {
  CheckFieldCount(fields, this);
  if (Active()) CheckBrowseMode();
  WithTransferCursor([&](ostrak::TOstrakCursor& cursor) {
    std::vector<const ostrak::TOstrakFieldDesc*> defs;
    if (fields.empty()) {
      for (uint32_t number = 1; number <= cursor.GetFieldCount(); ++number) defs.push_back(&cursor.GetFieldDef(number));
    }
    for (const std::string& name : fields) defs.push_back(&cursor.GetFieldDefByName(name));
    TProgressScope progress(cursor, ProgressRelay<&TOstrakDataSet::OnExportProgress>());
    cursor.ExportTable(fileName, delimiter, static_cast<uint16_t>(defs.size()), defs.data(), dateFormat, timeFormat,
                       decimalChar, firstLineNames, progress.Relay());
  });
  if (!Active()) return;
  CursorPosChanged();
  UpdateCursorPos();
}

void TOstrakDataSet::LoadFromStream(datalayer::TStream& stream) {
  if (Active()) CheckBrowseMode();
  const int64_t size = stream.Size();
  if (size < 0 || size > INT32_MAX) datalayer::DatabaseError(datalayer::texts::kStreamRead, this);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  stream.SetPosition(0);
  if (size > 0) stream.ReadBuffer(data.data(), size);
  WithTransferCursor([&](ostrak::TOstrakCursor& cursor) {
    TProgressScope progress(cursor, ProgressRelay<&TOstrakDataSet::OnLoadFromStreamProgress>());
    cursor.LoadFromStream(data.data(), static_cast<int32_t>(size), 0, progress.Relay(), false);
  });
  if (!Active()) return;
  CursorPosChanged();
  UpdateCursorPos();
  Resync({});
}

void TOstrakDataSet::SaveToStream(datalayer::TStream& stream) {
  if (Active()) CheckBrowseMode();
  std::vector<uint8_t> data;
  int32_t size = 0;
  WithTransferCursor([&](ostrak::TOstrakCursor& cursor) {
    TProgressScope progress(cursor, ProgressRelay<&TOstrakDataSet::OnSaveToStreamProgress>());
    cursor.SaveToStream(data, size, 0, progress.Relay());
  });
  stream.SetSize(0);
  stream.SetPosition(0);
  if (size > 0) stream.WriteBuffer(data.data(), size);
  if (!Active()) return;
  CursorPosChanged();
  UpdateCursorPos();
}

}  // namespace ostraktb
