// The swap intent of a table. See SwapIntent.h.
#include "dbengine/storage/SwapIntent.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/JournalFile.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

namespace {

// Makes a multi-file rename recoverable by writing its plan to disk before the first move. Run
// encodes a TRecord into the intent file, syncs it, moves the files and then clears up. Recover
// reads the same bytes back through ReadRecord and Decode and passes them to Settle. The record is
// not updated as moves happen, so Settle works out the progress from which names exist. That makes
// the order of moves, folder syncs and deletions part of the format: changing it in Run changes
// what Settle may conclude.
constexpr char kIntentMagic[8] = {'O', 'S', 'T', 'R', 'A', 'K', 'S', '1'};
constexpr uint8_t kKeepAside = 1;
constexpr size_t kMaxFiles = 3;
// Up to 10 names (three per file plus the journal) of 257 bytes each, with 14 fixed bytes around
// them: 2584 in all.
constexpr int64_t kMaxSize = 8 + 2 + (kMaxFiles * 3 + 1) * (2 + 255) + 4;

struct TRecord {
  std::vector<TOstrakSwapIntent::TFile> Files;
  std::string Journal;
  bool KeepAside = false;
};

// One path component: never a folder, never outside the intent's folder.
bool OneComponent(const std::string& name, bool mayBeEmpty) {
  if (name.empty()) return mayBeEmpty;
  // The explicit length 3 keeps the NUL byte in the set of refused characters; a plain literal
  // would end before it.
  return name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void AppendName(std::vector<uint8_t>& bytes, const std::string& name) {
  TOstrakJournalFile::AppendLE(bytes, name.size(), 2);
  bytes.insert(bytes.end(), name.begin(), name.end());
}

std::vector<uint8_t> Encode(const TRecord& r) {
  std::vector<uint8_t> bytes(kIntentMagic, kIntentMagic + 8);
  bytes.push_back(r.KeepAside ? kKeepAside : 0);
  bytes.push_back(static_cast<uint8_t>(r.Files.size()));
  for (const auto& f : r.Files) {
    AppendName(bytes, f.Target);
    AppendName(bytes, f.Fresh);
    AppendName(bytes, f.Aside);
  }
  AppendName(bytes, r.Journal);
  // The CRC is computed before AppendLE adds to the buffer, so it covers everything but itself and
  // has to stay the last field.
  TOstrakJournalFile::AppendLE(bytes, crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), 4);
  return bytes;
}

bool Decode(const std::vector<uint8_t>& bytes, TRecord& r) {
  const size_t size = bytes.size();
  // The size test comes first: it keeps size - 4 from wrapping and makes bytes[8] and bytes[9]
  // readable.
  if (size < 16 || std::memcmp(bytes.data(), kIntentMagic, 8) != 0 ||
      crc32(0, bytes.data(), static_cast<uInt>(size - 4)) != GetLE32(bytes.data() + size - 4))
    return false;
  r.KeepAside = (bytes[8] & kKeepAside) != 0;
  const size_t count = bytes[9];
  if (count < 1 || count > kMaxFiles) return false;
  size_t at = 10;
  auto name = [&](std::string& out, bool mayBeEmpty) {
    // Both bounds stop at the CRC, so a damaged length cannot pull checksum bytes into a name.
    if (at + 2 > size - 4) return false;
    const size_t length = GetLE16(bytes.data() + at);
    at += 2;
    if (at + length > size - 4) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data()) + at, length);
    at += length;
    return OneComponent(out, mayBeEmpty);
  };
  r.Files.resize(count);
  for (auto& f : r.Files)
    if (!name(f.Target, false) || !name(f.Fresh, true) || !name(f.Aside, false)) return false;
  // The names must end exactly at the CRC. One file "a.dat", "", "b.dat" with journal "c.jnl"
  // takes 10 + 7 + 2 + 7 + 7 = 33 bytes, plus 4 for the CRC, so `at` must be 33 of 37.
  return name(r.Journal, false) && at == size - 4;
}

bool ReadRecord(TOstrakJournalFile& file, TRecord& r) {
  const int64_t size = file.Size();
  // Checked before the buffer is allocated, so a stray large file costs no memory.
  if (size < 16 || size > kMaxSize) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  return file.ReadAt(0, bytes.data(), bytes.size()) == size && Decode(bytes, r);
}

bool Exists(const std::string& path) { return OsFileExists(path); }

bool OsRemove(const std::string& path) { return OsDeleteFile(path); }

// The new set is in: the journal of the old files goes, and the aside files
// unless kept. Deletions that fail only leave files for the sweep.
void Finish(const std::string& folder, const TRecord& r, const TOstrakSwapIntent::TRemove& remove) {
  // The renames must be on disk before anything of the old set is deleted; otherwise a power cut
  // could keep the deletions and lose the new names.
  TOstrakJournalFile::SyncFolderOf(folder);
  TOstrakJournalFile::RemovePath(folder + r.Journal);
  if (r.KeepAside) return;
  for (const auto& f : r.Files)
    if (Exists(folder + f.Aside)) remove(folder + f.Aside);
}

// Settles the files an intent lists (see the header's recovery rules).
bool Settle(const std::string& folder, const TRecord& r) {
  bool allFresh = true;
  for (const auto& f : r.Files)
    if (!f.Fresh.empty() && !Exists(folder + f.Fresh)) allFresh = false;
  if (allFresh) {
    // A missing target with its aside file present marks a finished first move. Testing the files
    // themselves lets a later try continue after a rename that failed here.
    for (const auto& f : r.Files)
      if (!Exists(folder + f.Target) && Exists(folder + f.Aside) &&
          !OsRenameFile(folder + f.Aside, folder + f.Target))
        return false;
    TOstrakJournalFile::SyncFolderOf(folder);
    for (const auto& f : r.Files)
      if (!f.Fresh.empty()) OsDeleteFile(folder + f.Fresh);
    return true;
  }
  // A fresh file that is gone has already taken its target, so it is skipped and the pass can be
  // repeated.
  for (const auto& f : r.Files)
    if (!f.Fresh.empty() && Exists(folder + f.Fresh) && !OsRenameFile(folder + f.Fresh, folder + f.Target))
      return false;
  Finish(folder, r, OsRemove);
  return true;
}

void RemoveIntent(TOstrakJournalFile& intent) {
  // Close comes last because it gives up the owner lock: whoever gets the lock next finds the path
  // gone, which Recover checks for.
  intent.Remove();
  TOstrakJournalFile::SyncFolderOf(intent.Path());
  intent.Close();
}

}  // namespace

std::string TOstrakSwapIntent::PathFor(const std::string& dataFile) {
  const std::string folder = TOstrakJournalFile::FolderOf(dataFile);
  std::string name = TOstrakJournalFile::NameOf(dataFile);
  // Cuts the last extension only: "orders.v2.dat" gives "~orders.v2.swp". A name whose only dot
  // comes first stays whole.
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return folder + "~" + name + Extension;
}

// Needs at least one file, since files[0] supplies the intent's mode, and at most three, since
// Decode refuses more.
TOstrakSwapIntent::TOutcome TOstrakSwapIntent::Run(const std::string& intentPath,
                                                   const std::string& folder,
                                                   const std::vector<TFile>& files,
                                                   const std::string& journal, bool keepAside,
                                                   const TRename& rename, const TRemove& remove) {
  const TRecord record{files, journal, keepAside};
  const std::vector<uint8_t> bytes = Encode(record);
  TOstrakJournalFile intent;
  if (!intent.Create(intentPath, TOstrakJournalFile::ModeOf(folder + files[0].Target)))
    return TOutcome::Undone;
  if (!intent.Append(bytes.data(), bytes.size()) || !intent.Sync() ||
      !TOstrakJournalFile::SyncFolderOf(intentPath)) {
    // The cleanup may overwrite errno, and the caller should see why the write or sync failed.
    const int saved = errno;
    RemoveIntent(intent);
    errno = saved;
    return TOutcome::Undone;
  }
  std::vector<std::pair<std::string, std::string>> moved;
  // Records the moves that succeeded, in order, for the undo below.
  auto move = [&](const std::string& from, const std::string& to) {
    if (!rename(folder + from, folder + to)) return false;
    moved.emplace_back(from, to);
    return true;
  };
  bool ok = true;
  for (const auto& f : files)
    if (ok && Exists(folder + f.Target)) ok = move(f.Target, f.Aside);
  // A separate loop, so that no fresh file moves until every old one is aside. Settle relies on
  // this: one missing fresh file tells it to go forward.
  for (const auto& f : files)
    if (ok && !f.Fresh.empty()) ok = move(f.Fresh, f.Target);
  if (!ok) {
    // Newest first, because a fresh file must leave the target before the old one can return to
    // it: a to ~new.a, then ~old.a to a.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      if (!rename(folder + it->second, folder + it->first)) {
        intent.Close();  // the owner lock goes; the next opener settles the files
        return TOutcome::Stranded;
      }
    RemoveIntent(intent);
    return TOutcome::Undone;
  }
  // The intent outlives the cleanup, so a kill in between still leaves Recover the list of files
  // to delete.
  Finish(folder, record, remove);
  RemoveIntent(intent);
  return TOutcome::Swapped;
}

TOstrakSwapIntent::TRecovery TOstrakSwapIntent::Recover(const std::string& intentPath) {
  if (!TOstrakJournalFile::Exists(intentPath)) return TRecovery::None;
  TOstrakJournalFile intent;
  // If the path vanished between the check and the open, another recovery has finished the work,
  // which is no failure.
  if (!intent.Open(intentPath)) return TOstrakJournalFile::Exists(intentPath) ? TRecovery::Failed : TRecovery::None;
  if (!intent.TakeOwnerLock()) return TRecovery::Busy;
  // Taken while another recovery removed it: nothing left to do.
  if (!TOstrakJournalFile::Exists(intentPath)) return TRecovery::None;
  TRecord record;
  // An intent that does not parse was never complete: no file had moved.
  if (ReadRecord(intent, record) && !Settle(TOstrakJournalFile::FolderOf(intentPath), record))
    return TRecovery::Failed;
  RemoveIntent(intent);
  return TRecovery::Done;
}

// Takes no owner lock, so it can also read the intent of a running swap. Appends to `names`, with
// "" for a file that has no fresh name, and leaves it untouched on false.
bool TOstrakSwapIntent::NamesIn(const std::string& intentPath, std::vector<std::string>& names) {
  TOstrakJournalFile intent;
  TRecord record;
  if (!intent.Open(intentPath) || !ReadRecord(intent, record)) return false;
  for (const auto& f : record.Files) names.insert(names.end(), {f.Target, f.Fresh, f.Aside});
  return true;
}

}  // namespace ostrak
