// TOstrakMaintenance: delimited text imported into the table (one appended record
// per line) and the view exported to a new text file (one line per record).
//
// Rules kept here:
// - The text moves through one window of 65536 bytes and a terminating zero.
//   An import window always starts at the start of a line; a line that does
//   not fit into it with the rest before it is an error. Line numbers of
//   import errors count within the window.
// - Lines end with CR LF; an LF alone is data of the current column. Export
//   writes strings in double quotes with inner double quotes doubled, and
//   writes CR or LF inside a string as they are.
// - Definitions from callers only name fields: each resolves to the table's
//   own definition, which alone decides offsets, sizes and conversions.
// - Dates and times use the caller's formats, with "/" and ":" standing for
//   themselves; numbers use the caller's decimal character.
// - In a server session the file must lie in the database's folder and may
//   not be a symbolic link.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/ProgressSteps.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ImportParser.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/ServerPaths.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/TextConversions.h"

namespace ostrak {

namespace {

constexpr size_t kWindowSize = 65536;
constexpr size_t kMaxValueText = 512;
constexpr size_t kExportTextSize = 513;
constexpr uint16_t kMaxColumns = 1024;

bool IsDateTimeType(uint8_t type) { return type == kTypeDate || type == kTypeTime || type == kTypeTimestamp; }
bool IsNumberType(uint8_t type) { return type == kTypeFloat || type == kTypeBcd; }

// The locale's settings with "/" and ":" as the separators, so that the
// caller's formats are taken literally.
TOstrakLocaleSettings TextFormatSettings(const TOstrakEngineManager& engine, uint32_t locale) {
  TOstrakLocaleSettings settings;
  engine.GetLocaleSettings(locale, settings);
  settings.DateSeparator = '/';
  settings.TimeSeparator = ':';
  return settings;
}

// An engine file closed when the scope ends.
class TOpenFile {
 public:
  explicit TOpenFile(TOstrakEngineManager& engine) : file(&engine) {}
  ~TOpenFile() { Quietly([&] { file.Close(); }); }
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  TOstrakEngineFile file;
};

}  // namespace

const TOstrakFieldDesc& TOstrakMaintenance::ResolveCallerFieldDef(const TOstrakFieldDesc& given) const {
  for (const TOstrakFieldDesc& d : core_.parts_->fields.FieldDefs)
    if (d.Number() == given.Number() && given.Number() != 0) return d;
  const std::string name = given.Name();
  for (const TOstrakFieldDesc& d : core_.parts_->fields.FieldDefs)
    if (CompareTextIgnoreCase(d.Name(), name) == 0) return d;
  core_.RaiseOutOfRange(name.empty() ? std::to_string(given.Number()) : name);
}

std::string TOstrakMaintenance::CheckServerFileName(const std::string& fileName) const {
  if (core_.Session() == nullptr || !core_.Session()->IsServerSession()) return fileName;
  return core_.database_->ConfineServerFileName(fileName, TOstrakDatabaseManager::TServerFileUse::Transfer);
}

// Import.

namespace {

// One import run: the window, the parser and the record being built.
class TTextImport {
 public:
  TTextImport(TOstrakCursorCore& cursor, const TOstrakLocaleSettings& settings, const std::string& dateFormat,
              const std::string& timeFormat, char decimalChar)
      : cursor_(cursor),
        settings_(settings),
        dateFormat_(dateFormat),
        timeFormat_(timeFormat),
        decimalChar_(decimalChar),
        parser_(nullptr),
        record_(cursor.parts_->fields.RecordSize) {}

  TOstrakImportParser& Parser() { return parser_; }
  std::vector<const TOstrakFieldDesc*> Columns;
  uint16_t Capacity = kMaxColumns;
  bool FirstLineNames = false;
  uint32_t Appended = 0;

  uint32_t Run(TOstrakEngineFile& file, const std::function<void(uint64_t, uint64_t)>& progress) {
    const int64_t fileSize = file.GetFileSize();
    std::vector<char> window(kWindowSize + 1, 0);
    size_t kept = 0;
    int64_t read = 0;
    bool endOfFile = false;
    cursor_.parts_->edits.ApplyDefaultValues(record_.data());
    while (!endOfFile) {
      std::memset(window.data() + kept, 0, kWindowSize + 1 - kept);
      const int32_t want = static_cast<int32_t>(kWindowSize - kept);
      const int32_t got = want > 0 ? file.Read(window.data() + kept, want, true) : 0;
      read += got;
      endOfFile = got < want || read >= fileSize;
      const size_t length = kept + static_cast<size_t>(got);
      parser_.SetText(window.data());
      if (Columns.empty() && !FirstLineNames) parser_.RaiseError("No fields specified");
      const char* next = ParseWindow(window.data(), length, endOfFile);
      kept = next != nullptr ? length - static_cast<size_t>(next - window.data()) : 0;
      if (kept > 0) std::memmove(window.data(), next, kept);
      progress(static_cast<uint64_t>(read), static_cast<uint64_t>(fileSize));
    }
    return Appended;
  }

 private:
  // Parses the window; the start of the first line left for the next
  // window, or nil when the window is done.
  const char* ParseWindow(const char* text, size_t length, bool endOfFile) {
    for (;;) {
      const uint8_t kind = parser_.NextToken();
      if (kind == itCR) {
        if (parser_.NextToken() != itLF) parser_.RaiseMissingError('\n');
        EndLine();
        parser_.NextLine();
        const char* at = parser_.ScanPosition();
        if (!endOfFile && !HasLineEnd(at, text + length)) return at;
      } else if (kind == itEnd) {
        if (parser_.ScanPosition() != text + length || !endOfFile) parser_.RaiseInvalidError();
        if (hasData_) EndLine();
        return nullptr;
      } else if (kind == static_cast<uint8_t>(parser_.Delimiter) && kind != itLF) {
        ++column_;
        hasData_ = true;
      } else if (onHeader() && kind != itLF) {
        AddHeaderColumn();
      } else {
        StoreValue(kind);
      }
    }
  }

  bool onHeader() const { return FirstLineNames && !headerDone_; }

  static bool HasLineEnd(const char* from, const char* end) {
    for (const char* p = from; p + 1 < end; ++p)
      if (p[0] == '\r' && p[1] == '\n') return true;
    return false;
  }

  void EndLine() {
    if (onHeader()) {
      if (!hasData_ || Columns.empty()) parser_.RaiseError("No fields specified");
      headerDone_ = true;
    } else if (hasData_) {
      cursor_.parts_->edits.AppendRecord(record_.data(), false, true, false, false, false);
      ++Appended;
    }
    cursor_.parts_->edits.ApplyDefaultValues(record_.data());
    column_ = 0;
    hasData_ = false;
  }

  void AddHeaderColumn() {
    hasData_ = true;
    // The header line is bounded by the room the caller gave.
    if (Columns.size() >= Capacity) parser_.RaiseError("Invalid number of fields");
    Columns.push_back(&cursor_.parts_->fields.GetFieldDefByName(parser_.GetTokenText()));
  }

  void StoreValue(uint8_t kind) {
    hasData_ = true;
    if (column_ >= Columns.size()) parser_.RaiseError("Invalid number of fields");
    const TOstrakFieldDesc* def = Columns[column_];
    if (def == nullptr) return;
    std::string text = kind == itLF ? std::string("\n") : parser_.GetTokenText();
    if (text.size() > kMaxValueText) text.resize(kMaxValueText);
    const uint8_t type = def->DataType();
    if (type == kTypeBlob) {
      cursor_.parts_->fields.SetFieldValueByDef(*def, record_.data(), nullptr, false, 0);
      return;
    }
    const size_t capacity = std::max<size_t>(text.size(), def->PhysicalSize()) + 1;
    std::vector<char> value(capacity + 8, 0);
    std::memcpy(value.data(), text.data(), text.size());
    bool converted;
    if (IsDateTimeType(type)) {
      converted = FormattedTextToDateTimeField(value.data(), value.size(), type, dateFormat_, timeFormat_,
                                               settings_);
    } else if (IsNumberType(type)) {
      converted = FormattedTextToNumberField(value.data(), value.size(), type, def->Scale(), decimalChar_,
                                             settings_);
    } else {
      converted = ConvertDataValue(kTypeString, static_cast<int32_t>(text.size() + 1), 0, value.data(),
                                   def->Scale(), def->PhysicalSize(), type);
    }
    if (!converted) parser_.RaiseInvalidError();
    cursor_.parts_->fields.SetFieldValueByDef(*def, record_.data(), value.data(), false, 0);
  }

  TOstrakCursorCore& cursor_;
  const TOstrakLocaleSettings& settings_;
  const std::string& dateFormat_;
  const std::string& timeFormat_;
  char decimalChar_;
  TOstrakImportParser parser_;
  std::vector<uint8_t> record_;
  size_t column_ = 0;
  bool hasData_ = false;
  bool headerDone_ = false;
};

}  // namespace

uint32_t TOstrakMaintenance::ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                                    const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity,
                                    const std::string& dateFormat, const std::string& timeFormat,
                                    char decimalChar, bool firstLineNames, bool relayProgress) {
  (void)relayProgress;  // only tells a server what to relay
  core_.RequireOpen();
  const std::string path = CheckServerFileName(fileName);
  const TOstrakLocaleSettings settings = TextFormatSettings(core_.Engine(), core_.LocaleID);
  TTextImport import(core_, settings, dateFormat, timeFormat, decimalChar);
  TOstrakImportParser& parser = import.Parser();
  parser.Delimiter = delimiter;
  parser.ErrorCode = OSTRAK_IMPORTERROR;
  parser.DatabaseName = core_.GetDatabaseName();
  parser.TableName = core_.tableName_;
  parser.ContextName = "import data";
  import.FirstLineNames = firstLineNames;
  import.Capacity = std::min(capacity, kMaxColumns);
  if (!firstLineNames) {
    for (uint16_t i = 0; i < fieldCount; ++i)
      import.Columns.push_back(fieldDefs[i] != nullptr ? &ResolveCallerFieldDef(*fieldDefs[i]) : nullptr);
  }
  TOstrakProgressSteps progress(core_.GetProgressStep(), [this](uint16_t p) { core_.DoProgress(p); });
  try {
    TOpenFile in(core_.Engine());
    in.file.FileName = path;
    in.file.Exclusive = true;
    in.file.ReadOnly = true;
    in.file.Open();
    import.Run(in.file, [&](uint64_t done, uint64_t total) { progress.Report(done, total); });
    progress.Finish();
  } catch (...) {
    Quietly([&] { core_.ResetView(); });
    throw;
  }
  core_.ResetView();
  return import.Appended;
}

// Export.

namespace {

// The 65536-byte output window of an export.
class TTextWindow {
 public:
  explicit TTextWindow(TOstrakEngineFile& file) : file_(file) { window_.reserve(kWindowSize); }
  void Add(const std::string& text) {
    if (window_.size() + text.size() >= kWindowSize) Flush();
    window_.append(text);
  }
  void Flush() {
    if (!window_.empty()) file_.Write(window_.data(), static_cast<int32_t>(window_.size()));
    window_.clear();
  }

 private:
  TOstrakEngineFile& file_;
  std::string window_;
};

}  // namespace

uint32_t TOstrakMaintenance::ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                                    const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                                    const std::string& timeFormat, char decimalChar, bool firstLineNames,
                                    bool relayProgress) {
  (void)relayProgress;  // only tells a server what to relay
  core_.RequireOpen();
  if (fieldCount == 0) core_.RaiseNamedByTable(OSTRAK_EXPORTERROR, "No fields specified for export data");
  std::vector<const TOstrakFieldDesc*> columns;
  for (uint16_t i = 0; i < fieldCount; ++i) {
    if (fieldDefs[i] == nullptr) core_.RaiseOutOfRange(std::to_string(i + 1));
    columns.push_back(&ResolveCallerFieldDef(*fieldDefs[i]));
  }
  const std::string path = CheckServerFileName(fileName);
  const TOstrakLocaleSettings settings = TextFormatSettings(core_.Engine(), core_.LocaleID);
  TOpenFile out(core_.Engine());
  out.file.FileName = path;
  out.file.Exclusive = true;
  out.file.CreateFile();
  TTextWindow window(out.file);
  TOstrakProgressSteps progress(core_.GetProgressStep(), [this](uint16_t p) { core_.DoProgress(p); });
  std::vector<uint8_t> record(core_.parts_->fields.RecordSize);
  std::vector<char> value;
  core_.parts_->position.SetToBegin();
  const uint32_t total = core_.parts_->position.GetRecordCount();
  uint32_t rows = 0;
  const auto columnText = [&](const TOstrakFieldDesc& def) -> std::string {
    bool isNull = true;
    const uint8_t type = def.DataType();
    if (type == kTypeBlob) return {};
    value.assign(std::max<size_t>(kExportTextSize, def.PhysicalSize() + 1u) + 8, 0);
    core_.parts_->fields.GetFieldValueByDef(def, record.data(), value.data(), isNull);
    if (isNull) return {};
    bool converted;
    if (IsDateTimeType(type))
      converted = DateTimeFieldToFormattedText(value.data(), value.size(), type, dateFormat, timeFormat, settings);
    else if (IsNumberType(type))
      converted = NumberFieldToFormattedText(value.data(), value.size(), type, decimalChar);
    else
      converted = ConvertDataValue(type, def.PhysicalSize(), def.Scale(), value.data(), 0,
                                   static_cast<int32_t>(kExportTextSize), kTypeString);
    if (!converted) core_.RaiseNamedByTable(OSTRAK_EXPORTERROR, "Error exporting data value", def.Name());
    std::string text(value.data(), strnlen(value.data(), value.size()));
    if (type != kTypeString) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  };
  const auto writeRow = [&](bool header) {
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string text = header ? columns[i]->Name() : columnText(*columns[i]);
      text += i + 1 < columns.size() ? std::string(1, delimiter) : std::string("\r\n");
      window.Add(text);
    }
  };
  if (firstLineNames) writeRow(true);
  while (core_.parts_->position.GetNextRecord(record.data()) == 0) {
    writeRow(false);
    ++rows;
    progress.Report(rows, total);
  }
  window.Flush();
  progress.Finish();
  return rows;
}

}  // namespace ostrak
