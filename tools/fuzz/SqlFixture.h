// The SQL fuzz targets' fixture: a private folder with three small tables
// (a: k, x, name; b: k, y, flag; c: y, z) with NULLs and duplicates, made
// once per process through the table cursor and restored after each input
// that may change them, and a session whose database "fx" is that folder.
// In server mode the session reaches databases only by name and knows no
// other name, so nothing a statement names leaves the folder; the folder
// stands alone in a private one, so that a file written beside it shows.
// A local session may open any folder it names by path, the private one
// too, which puts the engine's lock file there: that file is a finding only
// when the input did not name the private folder.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/fuzz/TableImages.h"

namespace sqlfuzz {

using namespace ostrak;

struct FixtureField {
  const char* Name;
  uint8_t Type;
  uint16_t Size;
};

inline void MakeFixtureTable(TOstrakDatabaseManager& db, const std::string& name,
                             const std::vector<FixtureField>& fields, int rows) {
  std::vector<TOstrakFieldDesc> defs;
  for (size_t i = 0; i < fields.size(); ++i) {
    TOstrakFieldDesc d;
    d.SetNumber(static_cast<uint16_t>(i + 1));
    d.SetName(fields[i].Name);
    d.SetDataType(fields[i].Type);
    d.SetSize(fields[i].Size);
    defs.push_back(d);
  }
  std::vector<TOstrakIndexDesc> indexes(kIndexSlotCount);
  indexes[0] = MakeDefaultPrimaryIndexDesc();
  TOstrakCursor* cursor = TOstrakCursor::Create(&db, false);
  cursor->SetTableName(name);
  cursor->Exclusive = true;
  const TOstrakCharSet none{};
  cursor->CreateTable(0, 1, 0, false, "", "", 1024, 512, 0, nullptr, none, none, false, defs, 0, indexes, true);
  std::vector<uint8_t> record(cursor->GetRecordSize());
  for (int r = 0; r < rows; ++r) {
    cursor->ClearRecordBuffer(record.data());
    for (size_t i = 0; i < fields.size(); ++i) {
      if ((r * 7 + static_cast<int>(i)) % 9 == 0) continue;  // NULL
      const uint32_t field = static_cast<uint32_t>(i + 1);
      if (fields[i].Type == kTypeString) {
        static const char* const words[] = {"ab", "abc", "B", "ba", "zz"};
        cursor->SetFieldValue(field, record.data(), words[(r + i) % 5], false, 0);
      } else if (fields[i].Type == kTypeBoolean) {
        const uint16_t v = static_cast<uint16_t>((r + i) & 1);
        cursor->SetFieldValue(field, record.data(), &v, false, 0);
      } else {
        const int32_t v = (r * 3 + static_cast<int>(i)) % 7;
        cursor->SetFieldValue(field, record.data(), &v, false, 0);
      }
    }
    cursor->AppendRecord(record.data(), false, true, false, false, false);
  }
  cursor->Close();
}

// Removes the fixtures' folders when the process ends.
inline void RemoveAtExit(const std::string& folder) {
  struct Folders {
    std::vector<std::string> List;
    ~Folders() {
      std::error_code ignored;
      for (const auto& f : List) std::filesystem::remove_all(f, ignored);
    }
  };
  static Folders folders;
  folders.List.push_back(folder);
}

class Fixture {
 public:
  // `engine` is the tool engine unless a target runs on another (the
  // components' engine instance).
  explicit Fixture(bool server, TOstrakEngineManager* engineManager = nullptr) : server_(server) {
    TOstrakEngineManager& engine = engineManager != nullptr ? *engineManager : fuzz::Engine();
    char pattern[] = "/tmp/sqlfuzz-XXXXXX";
    outer_ = mkdtemp(pattern);
    RemoveAtExit(outer_);
    folder_ = outer_ + "/fx/";
    std::filesystem::create_directory(folder_);
    session_ = std::make_unique<TOstrakSessionManager>(&engine);
    Database = session_->OpenDataDirectory("fx", folder_, false, false, false);
    MakeFixtureTable(*Database, "a", {{"k", kTypeInteger, 0}, {"x", kTypeInteger, 0}, {"name", kTypeString, 10}}, 24);
    MakeFixtureTable(*Database, "b", {{"k", kTypeInteger, 0}, {"y", kTypeInteger, 0}, {"flag", kTypeBoolean, 0}}, 16);
    MakeFixtureTable(*Database, "c", {{"y", kTypeInteger, 0}, {"z", kTypeString, 10}}, 8);
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      files_.insert(e.path().filename());
      images_[e.path().filename()] = ReadFile(e.path());
    }
    if (!server) return;
    engine.ServerEngine = true;
    const std::string folder = folder_;
    session_->OnDatabaseDirectory = [folder](const std::string& name, std::string& directory) {
      if (name != "fx") GetEngineManager()->RaiseError(OSTRAK_REMOTENODB);
      directory = folder;
    };
    session_->OnDatabaseRights = [](const std::string&, uint32_t& rights) { rights = 0x7FF; };
  }

  // Files a statement made in the folder (SELECT ... INTO) go again, so that
  // every input starts from the same tables.
  void RemoveNewFiles() {
    std::vector<std::filesystem::path> extra;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      if (files_.count(e.path().filename()) == 0) extra.push_back(e.path());
    }
    std::error_code ignored;
    for (const auto& p : extra) std::filesystem::remove_all(p, ignored);
  }

  // After a statement that may have changed the tables (INSERT, UPDATE,
  // DELETE, table and index statements): the statement's transaction is
  // rolled back, the tables closed, and every file of the fixture is
  // written back as it was made, so that each input starts from the same
  // tables. A file beside the folder is a path that left it: a finding,
  // unless a local `input` named the private folder and the file is the
  // engine's lock file of a folder opened there (it goes again).
  void Restore(std::string_view input = {}) {
    if (Database->TransactionActive) Database->Rollback(false);
    Database->CloseUnusedTables();
    const std::string outerName = std::filesystem::path(outer_).filename();
    const bool named = !server_ && input.find(outerName) != std::string_view::npos;
    std::vector<std::filesystem::path> lockFiles;
    for (const auto& e : std::filesystem::directory_iterator(outer_)) {
      if (e.path() == std::filesystem::path(folder_).parent_path()) continue;
      if (named && e.path().filename() == kLockFileName) {
        lockFiles.push_back(e.path());
        continue;
      }
      std::fprintf(stderr, "sql fixture: a statement wrote %s, outside the fixture's folder\n", e.path().c_str());
      std::abort();
    }
    std::error_code ignored;
    for (const auto& p : lockFiles) std::filesystem::remove(p, ignored);
    RemoveNewFiles();
    for (const auto& [name, bytes] : images_) {
      const std::filesystem::path path = std::filesystem::path(folder_) / name;
      if (std::filesystem::exists(path) && ReadFile(path) == bytes) continue;
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }

  TOstrakDatabaseManager* Database = nullptr;
  const std::string& Folder() const { return folder_; }

 private:
  // In one read: Restore reads every file of the fixture after an input, and
  // byte by byte through a stream iterator (instrumented in a fuzz build)
  // that was most of the input's time.
  static std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  // The engine's lock file of a database folder (the components' default).
  static constexpr const char* kLockFileName = "ostrak.lck";
  std::map<std::filesystem::path, std::vector<uint8_t>> images_;
  bool server_;
  std::string outer_, folder_;
  std::unique_ptr<TOstrakSessionManager> session_;
  std::set<std::filesystem::path> files_;
};

}  // namespace sqlfuzz
