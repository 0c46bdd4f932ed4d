// The rollback journal of a table's flush. See TableJournal.h.
#include "dbengine/storage/TableJournal.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/MasterJournal.h"
#include "dbengine/storage/TableFileBase.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/util/Crc32.h"

namespace ostrak {

namespace {

constexpr char kJournalMagic[8] = {'O', 'S', 'T', 'R', 'A', 'K', 'J', '1'};
constexpr size_t kRecordHead = 1 + 8 + 4 + 4;
// Original bytes go into records of at most this many bytes, so a cut of a
// large file never needs all of it in memory.
constexpr int64_t kMaxRecordBytes = 1 << 20;
// Room of the pending records kept for the next flush at most: a run of
// interim commits reuses it instead of growing it anew each time.
constexpr size_t kKeptPendingBytes = size_t{4} << 20;
// Longest header a reader accepts (the master name is at most 65535 bytes).
constexpr int64_t kMaxHeaderBytes = 8 + 4 + 4 + 4 + 2 + 65535 + 3 * 25 + 4;

// Different for every journal a process writes, and between processes: a
// random start per process (drawn again in a forked child), then a counter.
uint32_t NewNonce(uint32_t pid) {
  static std::atomic<uint32_t> next{0};
  static std::atomic<uint32_t> owner{0};
  if (owner.load() != pid) {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<uint32_t>(time(nullptr)) ^ (pid << 16) ^ OsGetTickCount();
    next.store(seed);
    owner.store(pid);
  }
  return next.fetch_add(0x9E3779B9u);
}

// The CRC of the nonce, where every record's CRC starts.
uint32_t NonceCrc(uint32_t nonce) {
  uint8_t seed[4];
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(nonce >> (8 * i));
  return Crc32(0, seed, 4);
}

// The CRC of one record: nonce (its CRC given), head fields and bytes.
uint32_t RecordCrc(uint32_t nonceCrc, const uint8_t* head, const uint8_t* bytes, size_t count) {
  return Crc32(Crc32(nonceCrc, head, 1 + 8 + 4), bytes, count);
}

// The units [offset, offset + count) covers whole, as the first number and
// the count; false when the range is not whole units.
bool WholeUnits(TOstrakTableFileBase& file, int64_t offset, int64_t count, int32_t& first, int32_t& units) {
  const int64_t size = file.UnitSize();
  const int64_t from = offset - file.UnitsOffset();
  if (size <= 0 || count <= 0 || from < 0 || from % size != 0 || count % size != 0) return false;
  const int64_t number = from / size + 1;
  if (number + count / size > INT32_MAX) return false;
  first = static_cast<int32_t>(number);
  units = static_cast<int32_t>(count / size);
  return true;
}

// Copies the bytes [offset, offset + count) of `file` from the disk images
// its cache keeps, when it knows every unit of the range; false otherwise
// (what was copied to `to` is then to be read over).
bool CopyKnownImages(TOstrakTableFileBase& file, int64_t offset, int64_t count, uint8_t* to) {
  int32_t first = 0, units = 0;
  if (!WholeUnits(file, offset, count, first, units)) return false;
  const size_t size = file.UnitSize();
  for (int32_t k = 0; k < units; ++k) {
    const uint8_t* image = file.KnownDiskImage(first + k);
    if (image == nullptr) return false;
    std::memcpy(to + static_cast<size_t>(k) * size, image, size);
  }
  return true;
}

// The disk bytes of the one unit [offset, offset + count) is, when the
// file's cache knows them; else null.
const uint8_t* KnownUnit(TOstrakTableFileBase& file, int64_t offset, int64_t count) {
  int32_t first = 0, units = 0;
  if (!WholeUnits(file, offset, count, first, units) || units != 1) return nullptr;
  return file.KnownDiskImage(first);
}

TOstrakTableFileBase* FirstFile(const TOstrakTableJournal::TFiles& files) {
  for (TOstrakTableFileBase* f : files)
    if (f != nullptr) return f;
  return nullptr;
}

}  // namespace

TOstrakTableJournal::TOstrakTableJournal(const std::string& path, const TFiles& files)
    : path_(path), systemPath_(TOstrakJournalFile::SystemPath(path)), files_(files) {}

TOstrakTableJournal::~TOstrakTableJournal() {
  Abandon();
}

int TOstrakTableJournal::FileIndex(const TOstrakTableFileBase& file) const {
  for (int i = 0; i < 3; ++i)
    if (files_[static_cast<size_t>(i)] == &file) return i;
  return -1;
}

void TOstrakTableJournal::Fail() {
  TOstrakTableFileBase* f = FirstFile(files_);
  if (f != nullptr) f->Raise(OSTRAK_WRITEERR);
  throw std::runtime_error("table journal: " + path_);
}

std::vector<uint8_t> TOstrakTableJournal::EncodeHeader(const THeader& h) {
  const size_t size = 8 + 4 + 4 + 4 + 2 + h.Master.size() + 3 * 25 + 4;
  std::vector<uint8_t> out(size);
  uint8_t* p = out.data();
  std::memcpy(p, kJournalMagic, 8);
  SetLE32(p + 8, static_cast<uint32_t>(size));
  SetLE32(p + 12, h.Nonce);
  SetLE32(p + 16, h.Writer);
  SetLE16(p + 20, static_cast<uint16_t>(h.Master.size()));
  std::memcpy(p + 22, h.Master.data(), h.Master.size());
  p += 22 + h.Master.size();
  for (int i = 0; i < 3; ++i, p += 25) {
    p[0] = h.Present[i] ? 1 : 0;
    SetLE64(p + 1, static_cast<uint64_t>(h.OriginalSize[i]));
    SetLE64(p + 9, h.Device[i]);
    SetLE64(p + 17, h.Inode[i]);
  }
  SetLE32(p, Crc32(0, out.data(), size - 4));
  return out;
}

bool TOstrakTableJournal::ReadHeader(const TOstrakJournalFile& file, THeader& h) {
  uint8_t head[22];
  if (file.ReadAt(0, head, sizeof head) != static_cast<int64_t>(sizeof head)) return false;
  if (std::memcmp(head, kJournalMagic, 8) != 0) return false;
  const int64_t size = static_cast<int64_t>(GetLE32(head + 8));
  const size_t masterLength = static_cast<size_t>(GetLE16(head + 20));
  if (size > kMaxHeaderBytes || size != static_cast<int64_t>(22 + masterLength + 3 * 25 + 4))
    return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (file.ReadAt(0, bytes.data(), bytes.size()) != size) return false;
  if (Crc32(0, bytes.data(), bytes.size() - 4) != GetLE32(bytes.data() + size - 4)) return false;
  h.Nonce = static_cast<uint32_t>(GetLE32(bytes.data() + 12));
  h.Master.assign(reinterpret_cast<const char*>(bytes.data()) + 22, masterLength);
  const uint8_t* p = bytes.data() + 22 + masterLength;
  for (int i = 0; i < 3; ++i, p += 25) {
    h.Present[i] = p[0] != 0;
    h.OriginalSize[i] = static_cast<int64_t>(GetLE64(p + 1));
    h.Device[i] = GetLE64(p + 9);
    h.Inode[i] = GetLE64(p + 17);
    if (h.OriginalSize[i] < 0) return false;
  }
  h.Size = size;
  return true;
}

void TOstrakTableJournal::Begin(const std::string& masterName, bool sync, uint32_t mode) {
  Abandon();
  header_ = THeader{};
  header_.Writer = OsGetProcessId();
  header_.Nonce = NewNonce(header_.Writer);
  nonceCrc_ = NonceCrc(header_.Nonce);
  header_.Master = masterName.substr(0, 65535);
  for (int i = 0; i < 3; ++i) {
    kept_[static_cast<size_t>(i)].clear();
    TOstrakTableFileBase* f = files_[static_cast<size_t>(i)];
    if (f == nullptr) continue;
    header_.Present[i] = true;
    header_.OriginalSize[i] = f->RawSize();
    header_.Device[i] = f->DeviceId;
    header_.Inode[i] = f->InodeId;
  }
  if (!file_.Create(path_, systemPath_, mode)) Fail();
  sync_ = sync;
  synced_ = false;
  // The pending records keep their room from one flush to the next.
  const std::vector<uint8_t> head = EncodeHeader(header_);
  pending_.assign(head.begin(), head.end());
}

void TOstrakTableJournal::ReadRecord(int file, TOstrakTableFileBase& target, int64_t offset,
                                     int64_t count) {
  // The original bytes are read straight behind their record's head in the
  // pending records; a failed read leaves the pending records as they were.
  const size_t at = pending_.size();
  pending_.resize(at + kRecordHead + static_cast<size_t>(count));
  if (CopyKnownImages(target, offset, count, pending_.data() + at + kRecordHead)) {
    FillHead(at, file, offset, pending_.data() + at + kRecordHead, static_cast<size_t>(count));
    return;
  }
  int32_t got = 0;
  try {
    got = target.RawReadAt(offset, pending_.data() + at + kRecordHead, static_cast<int32_t>(count));
  } catch (...) {
    pending_.resize(at);
    throw;
  }
  // Bytes the file no longer has (cut meanwhile) were kept before the cut.
  if (got <= 0) {
    pending_.resize(at);
    return;
  }
  pending_.resize(at + kRecordHead + static_cast<size_t>(got));
  FillHead(at, file, offset, pending_.data() + at + kRecordHead, static_cast<size_t>(got));
}

void TOstrakTableJournal::AddRecord(int file, int64_t offset, const uint8_t* bytes, size_t count) {
  const size_t at = pending_.size();
  pending_.resize(at + kRecordHead + count);
  uint8_t* copy = pending_.data() + at + kRecordHead;
  std::memcpy(copy, bytes, count);
  FillHead(at, file, offset, copy, count);
}

void TOstrakTableJournal::AddKnownRecord(int file, int64_t offset, const uint8_t* image, size_t count) {
  const size_t at = pending_.size();
  pending_.resize(at + kRecordHead);
  FillHead(at, file, offset, image, count);
  known_.push_back({pending_.size(), image, count});
}

void TOstrakTableJournal::FillHead(size_t at, int file, int64_t offset, const uint8_t* bytes, size_t count) {
  uint8_t* head = pending_.data() + at;
  head[0] = static_cast<uint8_t>(file);
  SetLE64(head + 1, static_cast<uint64_t>(offset));
  SetLE32(head + 9, static_cast<uint32_t>(count));
  SetLE32(head + 13, RecordCrc(nonceCrc_, head, bytes, count));
}

std::vector<TOstrakJournalFile::TPiece> TOstrakTableJournal::PendingPieces() const {
  std::vector<TOstrakJournalFile::TPiece> pieces;
  pieces.reserve(2 * known_.size() + 1);
  size_t done = 0;
  for (const TKnownBytes& k : known_) {
    if (k.At > done) pieces.push_back({pending_.data() + done, k.At - done});
    pieces.push_back({k.Bytes, k.Count});
    done = k.At;
  }
  if (pending_.size() > done) pieces.push_back({pending_.data() + done, pending_.size() - done});
  return pieces;
}

void TOstrakTableJournal::CopyKnownBytes() {
  if (known_.empty()) return;
  decltype(pending_) joined;
  for (const TOstrakJournalFile::TPiece& p : PendingPieces()) {
    const auto* b = static_cast<const uint8_t*>(p.Bytes);
    joined.insert(joined.end(), b, b + p.Count);
  }
  pending_.swap(joined);
  known_.clear();
}

void TOstrakTableJournal::Protect(const TOstrakTableFileBase& file, int64_t offset, int64_t count) {
  if (!Active()) return;
  const int i = FileIndex(file);
  if (i < 0 || !header_.Present[i]) return;
  try {
    ProtectRange(i, offset, count);
  } catch (...) {
    // The cache may change before the waiting records are written.
    CopyKnownBytes();
    throw;
  }
}

void TOstrakTableJournal::ProtectRange(int i, int64_t offset, int64_t count) {
  const int64_t end0 = header_.OriginalSize[i];
  int64_t from = std::max<int64_t>(offset, 0);
  int64_t to = count < 0 ? end0 : std::min(end0, offset + count);
  if (from >= to) return;
  auto& kept = kept_[static_cast<size_t>(i)];
  TOstrakTableFileBase& target = *files_[static_cast<size_t>(i)];
  // Walk the gaps of [from, to) between the ranges already kept.
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t at = from;
  auto it = kept.upper_bound(at);
  if (it != kept.begin()) {
    auto before = std::prev(it);
    if (before->second > at) at = before->second;
  }
  for (; at < to && it != kept.end() && it->first < to; ++it) {
    if (it->first > at) gaps.emplace_back(at, it->first);
    at = std::max(at, it->second);
  }
  if (at < to) gaps.emplace_back(at, to);
  for (const auto& [a, b] : gaps) {
    for (int64_t chunk = a; chunk < b; chunk += kMaxRecordBytes)
      ReadRecord(i, target, chunk, std::min(kMaxRecordBytes, b - chunk));
  }
  Merge(kept, from, to);
}

void TOstrakTableJournal::Merge(std::map<int64_t, int64_t>& kept, int64_t from, int64_t to) {
  int64_t a = from, b = to;
  auto first = kept.upper_bound(a);
  if (first != kept.begin() && std::prev(first)->second >= a) --first;
  auto last = first;
  while (last != kept.end() && last->first <= b) {
    a = std::min(a, last->first);
    b = std::max(b, last->second);
    ++last;
  }
  // Units protected in file order mostly grow the range before them: its
  // entry stays and takes the new end.
  if (first != last && std::next(first) == last && first->first == a) {
    first->second = b;
    return;
  }
  kept.erase(first, last);
  kept.emplace_hint(last, a, b);
}

void TOstrakTableJournal::ProtectUnits(const TOstrakTableFileBase& file, int64_t offset, int64_t unitSize,
                                       int32_t count) {
  if (!Active()) return;
  const int i = FileIndex(file);
  if (i < 0 || !header_.Present[i]) return;
  try {
    ProtectRun(i, offset, unitSize, count);
  } catch (...) {
    CopyKnownBytes();
    throw;
  }
}

void TOstrakTableJournal::ProtectRun(int i, int64_t offset, int64_t unitSize, int32_t count) {
  auto& kept = kept_[static_cast<size_t>(i)];
  TOstrakTableFileBase& target = *files_[static_cast<size_t>(i)];
  const int64_t perRead = unitSize > 0 ? std::max<int64_t>(1, kMaxRecordBytes / unitSize) : 1;
  std::vector<uint8_t> bytes;
  for (int32_t done = 0; done < count;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, perRead));
    const int64_t from = offset + unitSize * done;
    const int64_t to = std::min(header_.OriginalSize[i], from + unitSize * n);
    done += n;
    // Units overlapping kept bytes go one by one; the records are the same
    // either way: one per unit, in the same order.
    auto next = kept.lower_bound(to);
    const bool overlaps = next != kept.begin() && std::prev(next)->second > from;
    // A lone unit nothing kept yet whose disk bytes the cache knows (a
    // changed leaf of a random key, as most are): its record straight away.
    if (n == 1 && !overlaps && from >= 0 && to - from == unitSize) {
      const uint8_t* known = KnownUnit(target, from, unitSize);
      if (known != nullptr) {
        AddKnownRecord(i, from, known, static_cast<size_t>(unitSize));
        Merge(kept, from, to);
        continue;
      }
    }
    if (n == 1 || overlaps || from < 0 || from >= to) {
      for (int32_t k = 0; k < n; ++k) ProtectRange(i, from + unitSize * k, unitSize);
      continue;
    }
    // Units whose disk bytes the cache knows are taken from it; each run of
    // the others is read in one transfer.
    for (int64_t at = from; at < to;) {
      const int64_t whole = std::min(to, at + unitSize) - at;
      const uint8_t* known = whole == unitSize ? KnownUnit(target, at, unitSize) : nullptr;
      if (known != nullptr) {
        AddKnownRecord(i, at, known, static_cast<size_t>(unitSize));
        at += unitSize;
        continue;
      }
      int64_t runEnd = std::min(to, at + unitSize);
      while (runEnd < to) {
        if (runEnd + unitSize <= to && KnownUnit(target, runEnd, unitSize) != nullptr) break;
        runEnd = std::min(to, runEnd + unitSize);
      }
      bytes.resize(static_cast<size_t>(runEnd - at));
      const int32_t got = target.RawReadAt(at, bytes.data(), static_cast<int32_t>(runEnd - at));
      // Bytes the file no longer has (cut meanwhile) were kept before the cut.
      const int64_t end = at + std::max<int32_t>(got, 0);
      for (int64_t unit = at; unit < end; unit += unitSize) {
        const int64_t length = std::min(end, unit + unitSize) - unit;
        AddRecord(i, unit, bytes.data() + (unit - at), static_cast<size_t>(length));
      }
      if (end < runEnd) break;
      at = runEnd;
    }
    Merge(kept, from, to);
  }
}

void TOstrakTableJournal::ClearPending() {
  known_.clear();
  if (pending_.capacity() > kKeptPendingBytes) {
    decltype(pending_)().swap(pending_);
  } else {
    pending_.clear();
  }
}

void TOstrakTableJournal::WritePending() {
  if (!Active()) return;
  if (!pending_.empty()) {
    // The pending bytes with the known units' images between them, in one
    // gathered write: the same bytes as one buffer of them all.
    const bool written =
        known_.empty() ? file_.Append(pending_.data(), pending_.size()) : file_.AppendPieces(PendingPieces());
    if (!written) {
      CopyKnownBytes();
      Fail();
    }
    ClearPending();
    if (sync_ && (!file_.Sync() || (!synced_ && !TOstrakJournalFile::SyncFolderOf(path_)))) Fail();
    synced_ = true;
  }
}

void TOstrakTableJournal::Commit() {
  if (!Active()) return;
  if (!file_.Remove()) Fail();
  // Removing the journal is the commit point. With sync the folder is synced
  // so that the removal survives a power loss; past the commit point a
  // failure of that sync cannot undo anything, so it is not reported as a
  // failed flush.
  if (sync_) TOstrakJournalFile::SyncFolderOf(path_);
  file_.Close();
  ClearPending();
}

void TOstrakTableJournal::Rollback() {
  if (!Active()) return;
  // Records still waiting protect writes that never happened.
  ClearPending();
  try {
    THeader onDisk;
    if (ReadHeader(file_, onDisk)) Apply(file_, onDisk, files_);
    if (!file_.Remove()) Fail();
  } catch (...) {
    Abandon();
    throw;
  }
  if (sync_) TOstrakJournalFile::SyncFolderOf(path_);
  file_.Close();
}

void TOstrakTableJournal::Abandon() {
  file_.Close();
  ClearPending();
}

void TOstrakTableJournal::Apply(const TOstrakJournalFile& file, const THeader& h,
                                const TFiles& files) {
  bool usable[3];
  for (int i = 0; i < 3; ++i) usable[i] = h.Present[i] && files[static_cast<size_t>(i)] != nullptr;
  const int64_t size = file.Size();
  const uint32_t nonceCrc = NonceCrc(h.Nonce);
  int64_t at = h.Size;
  std::vector<uint8_t> bytes;
  while (at + static_cast<int64_t>(kRecordHead) <= size) {
    uint8_t head[kRecordHead];
    if (file.ReadAt(at, head, kRecordHead) != static_cast<int64_t>(kRecordHead)) break;
    const int index = head[0];
    const int64_t offset = static_cast<int64_t>(GetLE64(head + 1));
    const int64_t length = static_cast<int64_t>(GetLE32(head + 9));
    if (index > 2 || offset < 0 || length > kMaxRecordBytes ||
        at + static_cast<int64_t>(kRecordHead) + length > size)
      break;
    bytes.resize(static_cast<size_t>(length));
    if (file.ReadAt(at + static_cast<int64_t>(kRecordHead), bytes.data(), bytes.size()) != length)
      break;
    if (RecordCrc(nonceCrc, head, bytes.data(), bytes.size()) != GetLE32(head + 13)) break;
    if (usable[index])
      files[static_cast<size_t>(index)]->RawWriteAt(offset, bytes.data(),
                                                    static_cast<int32_t>(length));
    at += static_cast<int64_t>(kRecordHead) + length;
  }
  for (int i = 0; i < 3; ++i) {
    if (!usable[i]) continue;
    TOstrakTableFileBase* f = files[static_cast<size_t>(i)];
    if (f->RawSize() != h.OriginalSize[i]) f->RawTruncate(h.OriginalSize[i]);
    f->RawSync();
  }
}

TOstrakTableJournal::TRecovery TOstrakTableJournal::Recover(const std::string& path,
                                                            const TFiles& files) {
  TOstrakJournalFile file;
  if (!file.Open(path)) return TRecovery::None;
  if (!file.TakeOwnerLock()) return TRecovery::Busy;
  THeader h;
  bool stale = !ReadHeader(file, h);  // cut short before any table write
  const std::string master = stale ? std::string() : TOstrakJournalFile::FolderOf(path) + h.Master;
  if (!stale && !h.Master.empty()) {
    // The engine names only masters of its own making in the same folder, and
    // makes them whole before any journal names them; any other name or file
    // came from somebody else, and the journal waits for the operator.
    std::vector<std::string> journals;
    if (!TOstrakMasterJournal::IsMasterName(h.Master)) return TRecovery::Refused;
    stale = !TOstrakJournalFile::Exists(master);
    if (!stale && !TOstrakMasterJournal::ReadJournals(master, journals)) return TRecovery::Refused;
  }
  // The files' identity is not asked: a folder copied with its hot journal
  // (another disk, a backup of the files) needs the same undo, and whatever
  // replaces a table's files (restore, swap, rename, delete) removes or
  // undoes its journal first.
  if (!stale) Apply(file, h, files);
  // A journal that stayed would undo later commits at the next recovery.
  if (!file.Remove()) {
    TOstrakTableFileBase* f = FirstFile(files);
    if (f != nullptr) f->Raise(OSTRAK_WRITEERR);
    throw std::runtime_error("table journal: " + path);
  }
  TOstrakJournalFile::SyncFolderOf(path);
  file.Close();
  if (!stale && !h.Master.empty()) TOstrakMasterJournal::RemoveIfUnused(master);
  return stale ? TRecovery::Stale : TRecovery::RolledBack;
}

std::string TOstrakTableJournal::MasterOf(const std::string& path) {
  TOstrakJournalFile file;
  THeader h;
  if (!file.Open(path) || !ReadHeader(file, h)) return {};
  return h.Master;
}

}  // namespace ostrak
