// The master journal of a transaction over several tables. See
// MasterJournal.h.
#include "dbengine/storage/MasterJournal.h"

#include <errno.h>
#include <sys/random.h>
#include <zlib.h>

#include <atomic>
#include <cstring>

#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/TableJournal.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/storage/TableManager.h"

namespace ostrak {

namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'A', 'K', 'M', '1'};
// A master never lists more journals than a database has table slots.
constexpr uint32_t kMaxJournals = 4096;

std::atomic<uint32_t> masterCounter{0};

std::string RandomHex() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = OsGetTickCount() * 2654435761u;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) text.push_back(digits[(r >> (4 * i)) & 15]);
  return text;
}

bool AllOf(const std::string& text, size_t from, size_t to, bool (*accept)(char)) {
  if (from >= to || to > text.size()) return false;
  for (size_t i = from; i < to; ++i)
    if (!accept(text[i])) return false;
  return true;
}

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f'); }

bool HasSuffix(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A table journal's file name: one name in the folder, the journal extension.
bool IsJournalName(const std::string& name) {
  return IsSafeTableName(name) && HasSuffix(name, TOstrakTableJournal::JournalExtension);
}

}  // namespace

bool TOstrakMasterJournal::IsMasterName(const std::string& name) {
  if (name.empty() || name[0] != '~' || !HasSuffix(name, MasterExtension)) return false;
  const size_t end = name.size() - std::strlen(MasterExtension);  // after the random part
  const size_t first = name.find('.');
  const size_t second = name.find('.', first + 1);
  return second != std::string::npos && second + 1 + 8 == end &&
         AllOf(name, 1, first, IsDecimal) && AllOf(name, first + 1, second, IsDecimal) &&
         AllOf(name, second + 1, end, IsHex);
}

bool TOstrakMasterJournal::Create(const std::string& folder,
                                  const std::vector<std::string>& journals, bool sync,
                                  uint32_t mode) {
  std::vector<uint8_t> bytes(kMagic, kMagic + 8);
  TOstrakJournalFile::AppendLE(bytes, journals.size(), 4);
  for (const auto& name : journals) {
    TOstrakJournalFile::AppendLE(bytes, name.size(), 2);
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  TOstrakJournalFile::AppendLE(bytes, crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), 4);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Written under a temporary name and named a master only once whole: a
    // writer killed while writing leaves no torn master, only a temporary of
    // a dead process that the leftover sweep removes.
    const std::string stem = "~" + std::to_string(OsGetProcessId()) + "." +
                             std::to_string(masterCounter.fetch_add(1)) + "." + RandomHex();
    const std::string name = stem + MasterExtension;
    if (TOstrakJournalFile::Exists(folder + name)) continue;
    if (!file_.Create(folder + stem + MasterTempExtension, mode)) {
      if (errno == EEXIST) continue;
      return false;
    }
    sync_ = sync;
    if (!file_.Append(bytes.data(), bytes.size()) || (sync && !file_.Sync()) ||
        !file_.RenameTo(folder + name) ||
        (sync && !TOstrakJournalFile::SyncFolderOf(folder + name))) {
      int saved = errno;
      file_.Remove();
      file_.Close();
      name_.clear();
      errno = saved;
      return false;
    }
    name_ = name;
    return true;
  }
  return false;
}

bool TOstrakMasterJournal::Commit() {
  if (!Active()) return true;
  if (!file_.Remove()) return false;
  // Past the commit point: a failed folder sync cannot undo the commit.
  if (sync_) TOstrakJournalFile::SyncFolderOf(file_.Path());
  file_.Close();
  return true;
}

void TOstrakMasterJournal::Discard() {
  if (!Active()) return;
  file_.Remove();
  file_.Close();
}

void TOstrakMasterJournal::Abandon() {
  file_.Close();
}

bool TOstrakMasterJournal::ReadJournals(const std::string& path,
                                        std::vector<std::string>& journals) {
  journals.clear();
  TOstrakJournalFile file;
  if (!file.Open(path)) return false;
  const int64_t size = file.Size();
  if (size < 16 || size > 8 + 4 + kMaxJournals * (2 + 65535) + 4) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (file.ReadAt(0, bytes.data(), bytes.size()) != size) return false;
  if (std::memcmp(bytes.data(), kMagic, 8) != 0 ||
      crc32(0, bytes.data(), static_cast<uInt>(size - 4)) != GetLE32(bytes.data() + size - 4))
    return false;
  const uint32_t count = static_cast<uint32_t>(GetLE32(bytes.data() + 8));
  if (count > kMaxJournals) return false;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 2 > bytes.size() - 4) return false;
    const size_t length = static_cast<size_t>(GetLE16(bytes.data() + at));
    at += 2;
    if (at + length > bytes.size() - 4) return false;
    journals.emplace_back(reinterpret_cast<const char*>(bytes.data()) + at, length);
    if (!IsJournalName(journals.back())) return false;
    at += length;
  }
  return true;
}

void TOstrakMasterJournal::RemoveTempIfAbandoned(const std::string& path) {
  const std::string name = TOstrakJournalFile::NameOf(path);
  const size_t ext = name.size() - std::strlen(MasterTempExtension);
  if (!HasSuffix(name, MasterTempExtension) || !IsMasterName(name.substr(0, ext) + MasterExtension)) return;
  TOstrakJournalFile file;
  if (file.Open(path) && file.TakeOwnerLock()) file.Remove();
}

void TOstrakMasterJournal::RemoveIfUnused(const std::string& path) {
  const std::string folder = TOstrakJournalFile::FolderOf(path);
  const std::string name = TOstrakJournalFile::NameOf(path);
  if (!IsMasterName(name)) return;
  TOstrakJournalFile file;
  if (!file.Open(path) || !file.TakeOwnerLock()) return;
  // A file that does not read as a master is not ours to remove, whatever
  // its name (a master torn before it was complete stays too: no table
  // journal names it, so it holds nothing back).
  std::vector<std::string> journals;
  if (!ReadJournals(path, journals)) return;
  for (const auto& journal : journals)
    if (TOstrakTableJournal::MasterOf(folder + journal) == name) return;
  file.Remove();
}

}  // namespace ostrak
