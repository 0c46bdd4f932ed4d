// The buffer cache: lookup (MRU then hash map), appends, run reads,
// victims and growth, and flushes in runs of consecutive units. See
// BufferedFile.h for the rules it keeps.
#include "dbengine/core/BufferedFile.h"

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "dbengine/core/ChangeUnit.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/FieldHelpers.h"

namespace ostrak {

int CompareBufferNumber(const TOstrakBuffer& buffer, int32_t number) {
  return CompareBufferNumber(static_cast<uint32_t>(buffer.Number), static_cast<uint32_t>(number));
}

// ------------------------------------------------------- number map

TOstrakBuffer* TBufferNumberMap::Find(int32_t number) const {
  if (size_ == 0) return nullptr;
  const size_t mask = entries_.size() - 1;
  for (size_t i = Home(number);; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.Buffer == nullptr) return nullptr;
    if (e.Number == number) return e.Buffer;
  }
}

void TBufferNumberMap::Assign(int32_t number, TOstrakBuffer* buffer) {
  if ((size_ + 1) * 2 > entries_.size()) Rehash(entries_.empty() ? 64 : entries_.size() * 2);
  const size_t mask = entries_.size() - 1;
  for (size_t i = Home(number);; i = (i + 1) & mask) {
    Entry& e = entries_[i];
    if (e.Buffer == nullptr) {
      e.Number = number;
      e.Buffer = buffer;
      ++size_;
      return;
    }
    if (e.Number == number) {
      e.Buffer = buffer;
      return;
    }
  }
}

bool TBufferNumberMap::Erase(int32_t number) {
  if (size_ == 0) return false;
  const size_t mask = entries_.size() - 1;
  size_t hole = Home(number);
  for (;; hole = (hole + 1) & mask) {
    if (entries_[hole].Buffer == nullptr) return false;
    if (entries_[hole].Number == number) break;
  }
  // Entries after the hole move back into it unless their home lies
  // cyclically after the hole (they would then stand before their home).
  for (size_t i = (hole + 1) & mask; entries_[i].Buffer != nullptr; i = (i + 1) & mask) {
    const size_t home = Home(entries_[i].Number);
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      entries_[hole] = entries_[i];
      hole = i;
    }
  }
  entries_[hole] = Entry{};
  --size_;
  return true;
}

void TBufferNumberMap::Clear() {
  // An array grown for a transaction's cache is let go: filling it would
  // make every later clear (each change check that finds a commit) slow.
  if (entries_.size() > 1024)
    entries_ = {};
  else
    std::fill(entries_.begin(), entries_.end(), Entry{});
  size_ = 0;
}

void TBufferNumberMap::ShrinkTo(size_t room) {
  size_t capacity = 64;
  while (capacity < 2 * std::max(room, size_)) capacity *= 2;
  if (capacity < entries_.size()) Rehash(capacity);
}

void TBufferNumberMap::Rehash(size_t capacity) {
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(capacity, Entry{});
  shift_ = 32u - static_cast<uint32_t>(std::countr_zero(capacity));
  size_ = 0;
  for (const Entry& e : old)
    if (e.Buffer != nullptr) Assign(e.Number, e.Buffer);
}

// ---------------------------------------------------------------- buffer

TOstrakBuffer::TOstrakBuffer(TOstrakBufferedFile* owner) : Owner(owner) {
  SetSize(owner->GetBufferDataSize());
}

void TOstrakBuffer::SetSize(int32_t size) {
  if (size <= 0) {
    Data.clear();
    Data.shrink_to_fit();
    Size = 0;
    return;
  }
  if (static_cast<size_t>(size) > Data.size()) Data.resize(static_cast<size_t>(size), 0);
  Size = size;
}

void TOstrakBuffer::BeforeChange() {
  TOstrakChangeUnit* unit = Owner != nullptr ? Owner->ChangeUnit : nullptr;
  if (unit == nullptr || !unit->Active() || UseCount == 0 || UnitSerial == unit->Serial()) return;
  unit->Keep(*this);
}

void TOstrakBuffer::BeforeChangeBytes(size_t offset, size_t count) {
  TOstrakChangeUnit* unit = Owner != nullptr ? Owner->ChangeUnit : nullptr;
  if (unit == nullptr || !unit->Active() || UseCount == 0 || UnitSerial == unit->Serial()) return;
  unit->KeepBytes(*this, offset, count);
}

void TOstrakBuffer::BeforeChangeTail(size_t offset) {
  TOstrakChangeUnit* unit = Owner != nullptr ? Owner->ChangeUnit : nullptr;
  if (unit == nullptr || !unit->Active() || UseCount == 0 || UnitSerial == unit->Serial()) return;
  unit->KeepTail(*this, offset);
}

void TOstrakBuffer::BeforeChangeCut(size_t offset, size_t removed, size_t touched) {
  TOstrakChangeUnit* unit = Owner != nullptr ? Owner->ChangeUnit : nullptr;
  if (unit == nullptr || !unit->Active() || UseCount == 0 || UnitSerial == unit->Serial()) return;
  unit->KeepCut(*this, offset, removed, touched);
}

void TOstrakBuffer::BeforeChangeGap(size_t offset, size_t inserted) {
  TOstrakChangeUnit* unit = Owner != nullptr ? Owner->ChangeUnit : nullptr;
  if (unit == nullptr || !unit->Active() || UseCount == 0 || UnitSerial == unit->Serial()) return;
  unit->KeepGap(*this, offset, inserted);
}

void TOstrakBuffer::Assign(const TOstrakBuffer& source) {
  Dirty = source.Dirty;
  Number = source.Number;
  int32_t n = std::min(Size, source.Size);
  if (n > 0) std::memcpy(Data.data(), source.Data.data(), static_cast<size_t>(n));
}

void TOstrakBuffer::SetData(const void* bytes) {
  BeforeChange();
  if (Size > 0) std::memcpy(Data.data(), bytes, static_cast<size_t>(Size));
  Dirty = true;
}

void TOstrakBuffer::GetData(void* bytes) const {
  if (Size > 0) std::memcpy(bytes, Data.data(), static_cast<size_t>(Size));
}

void TOstrakBuffer::Clear(uint8_t) {
  BeforeChange();
  std::fill(Data.begin(), Data.end(), 0);
  Dirty = false;
  Queued = false;
  WrittenDuringRun = false;
}

namespace {
// Bytes a unit moves between memory and its disk image: the memory size,
// never more than the image holds.
size_t ImageBytes(TOstrakBuffer& buffer) {
  int32_t n = std::min(buffer.Owner->GetBufferDataSize(), buffer.Owner->GetBufferSize());
  n = std::min<int32_t>(n, static_cast<int32_t>(buffer.Data.size()));
  return n > 0 ? static_cast<size_t>(n) : 0;
}
}  // namespace

void TOstrakBuffer::ReadFrom(const uint8_t* source) {
  if (UseCount == 0 && !Dirty && !WrittenDuringRun) {
    std::memcpy(Data.data(), source, ImageBytes(*this));
    Dirty = false;
  } else if (WrittenDuringRun) {
    WrittenDuringRun = false;
  }
}

void TOstrakBuffer::WriteTo(uint8_t* dest) {
  std::memcpy(dest, Data.data(), ImageBytes(*this));
  Queued = false;
  Dirty = false;
}

bool TOstrakBuffer::SameAs(const TOstrakBuffer& other) const {
  if (other.Size < Size) return false;
  return Size <= 0 || std::memcmp(Data.data(), other.Data.data(), static_cast<size_t>(Size)) == 0;
}

bool TOstrakBuffer::SameData(const void* bytes) const {
  return Size <= 0 || std::memcmp(Data.data(), bytes, static_cast<size_t>(Size)) == 0;
}

// ---------------------------------------------------------------- file

namespace {

// Holds the shared file's lock around a seek and its transfer, also when the
// transfer raises.
class AccessGuard {
 public:
  explicit AccessGuard(TOstrakEngineFile& file) : file_(file) { file_.BeginAccess(); }
  ~AccessGuard() { file_.EndAccess(); }
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;

 private:
  TOstrakEngineFile& file_;
};

}  // namespace

TOstrakBufferedFile::TOstrakBufferedFile(TOstrakBufferedFileOwner* owner,
                                         TOstrakEngineManager* engine)
    : TOstrakEngineFile(engine), Owner(owner) {}

TOstrakBufferedFile::~TOstrakBufferedFile() {
  // Freed outright: nothing is kept past the file object (and the unit
  // size and cache size of the derived file are gone by now).
  for (TOstrakBuffer* b : Buffers) delete b;
  Buffers.clear();
  for (TOstrakBuffer* b : spareBuffers_) delete b;
  spareBuffers_.clear();
  CloseHandle();
}

void TOstrakBufferedFile::Open() {
  if (!Opened) TOstrakEngineFile::Open();
}

void TOstrakBufferedFile::Close() {
  if (Opened) {
    FreeAllBuffers();
    TOstrakEngineFile::Close();
  }
  // The next open may be of another file, or one that maps.
  mapSize_ = -1;
  mapRefused_ = false;
}

void TOstrakBufferedFile::CreateFile() {
  ForgetDiskImages();
  TOstrakEngineFile::CreateFile();
}

void TOstrakBufferedFile::Write(const void* buffer, int32_t count) {
  // The position is not asked (a seek): any such write may cover units.
  ForgetDiskImages();
  TOstrakEngineFile::Write(buffer, count);
}

void TOstrakBufferedFile::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  // The size the mapping goes by stays known across a write of this file's
  // own (only a cut makes a file shorter): a spill of units needs no size
  // read before the next unit comes out of the mapping. The lock and
  // release rules of MappedUnit still hold for it.
  const bool sizeKnown = MapSizeHolds();
  // Headers and definitions lie before the units and leave their images.
  if (!writingUnits_ && offset + count > GetDataOffset()) ForgetDiskImages();
  TOstrakEngineFile::WriteAt(offset, buffer, count);
  if (sizeKnown && count > 0) {
    mapSize_ = std::max(mapSize_, offset + count);
    mapWrites_ = WriteCount;
    mapEpoch_ = diskEpoch_;
  }
}

void TOstrakBufferedFile::CopyFromNamedFile(const std::string& sourceName, uint16_t percentStep,
                                            const TOstrakCopyProgress& onProgress) {
  ForgetDiskImages();
  TOstrakEngineFile::CopyFromNamedFile(sourceName, percentStep, onProgress);
}

void TOstrakBufferedFile::CopyFromFile(TOstrakEngineFile& other, int64_t count, uint16_t percentStep,
                                       const TOstrakCopyProgress& onProgress) {
  ForgetDiskImages();
  TOstrakEngineFile::CopyFromFile(other, count, percentStep, onProgress);
}

const uint8_t* TOstrakBufferedFile::KnownDiskImage(int32_t number) const {
  const TOstrakBuffer* b = FindBuffer(number);
  if (b == nullptr || b->DiskEpoch != diskEpoch_) return nullptr;
  const int32_t size = const_cast<TOstrakBufferedFile*>(this)->GetBufferSize();
  if (size <= 0 || b->DiskImage.size() != static_cast<size_t>(size)) return nullptr;
  return b->DiskImage.data();
}

void TOstrakBufferedFile::KeepDiskImage(TOstrakBuffer& buffer, const uint8_t* image) {
  const size_t size = static_cast<size_t>(std::max<int32_t>(0, GetBufferSize()));
  buffer.DiskImage.resize(size);
  std::memcpy(buffer.DiskImage.data(), image, size);
  buffer.DiskEpoch = diskEpoch_;
}

void TOstrakBufferedFile::Corrupt() {
  RaiseCorrupt();
  // A descendant that returned from RaiseCorrupt still must not go on.
  std::string name;
  GetFileName(name);
  Engine().RaiseError(OSTRAK_FILECORRUPT, {}, {}, {}, name);
}

int32_t TOstrakBufferedFile::UnitCount() {
  return std::max<int32_t>(0, GetBufferCount());
}

int32_t TOstrakBufferedFile::GetReadAheadCount(TOstrakBufferCursor*, int32_t) {
  return 1;
}

void TOstrakBufferedFile::GetReadAheadRun(TOstrakBufferCursor* cursor, int32_t direction,
                                          int32_t& below, int32_t& above) {
  const int32_t more = GetReadAheadCount(cursor, direction) - 1;
  below = direction == 2 ? more : 0;
  above = direction == 2 ? 0 : more;
}

int64_t TOstrakBufferedFile::GetFileEnd() {
  return GetDataOffset() + static_cast<int64_t>(UnitCount()) * GetBufferSize();
}

TOstrakBuffer* TOstrakBufferedFile::FindBuffer(int32_t number) const {
  return byNumber_.Find(number);
}

int32_t TOstrakBufferedFile::CachedDistanceAbove(int32_t number, int32_t count) const {
  for (int32_t k = 1; k < count; ++k)
    if (byNumber_.Find(number + k) != nullptr) return k;
  return count;
}

TOstrakBuffer* TOstrakBufferedFile::FindInMRU(int32_t number) {
  uint8_t depth = GetMRUSearchDepth();
  TOstrakBuffer* b = MRUHead;
  for (uint8_t i = 0; i < depth && b != nullptr; ++i, b = b->Older)
    if (b->Number == number) return b;
  return nullptr;
}

int32_t TOstrakBufferedFile::RoomForRun(int32_t wanted) {
  // Where no victim is taken the cache grows (or, finding none, writes its
  // cold units and takes those): the run keeps all it decodes.
  if (Exclusive ? NoEviction : static_cast<int64_t>(Buffers.size()) <=
                                     static_cast<int64_t>(DirtyBuffers.size()) + Reserve)
    return wanted;
  int64_t room = std::max<int64_t>(0, static_cast<int64_t>(BufferCapacity) - static_cast<int64_t>(Buffers.size()));
  if (room >= wanted) return wanted;
  // The victims come from the clean, unused buffers older than the run; once
  // they are gone the run's own units are next. The stretch the victim
  // search passed over holds none. The count looks at about as many buffers
  // as the run would decode: a chain it does not see the end of keeps the
  // full run, so a miss never walks a large cache of changed units.
  int64_t clean = 0, looked = 0;
  const TOstrakBuffer* b = skippedUpTo_ != nullptr ? skippedUpTo_->Newer : MRUTail;
  for (; b != nullptr && room + clean < wanted; b = b->Newer) {
    if (++looked > static_cast<int64_t>(wanted) + 64) return wanted;
    if (!b->Dirty && b->UseCount == 0) ++clean;
  }
  if (room + clean == 0) return wanted;
  return static_cast<int32_t>(std::min<int64_t>(wanted, room + clean));
}

TOstrakBuffer* TOstrakBufferedFile::FindVictim() {
  // A transaction's appends leave every buffer dirty: without the mark each
  // new unit past the capacity would walk the whole chain again.
  if (noVictim_) return nullptr;
  for (TOstrakBuffer* b = skippedUpTo_ != nullptr ? skippedUpTo_->Newer : MRUTail; b != nullptr; b = b->Newer) {
    if (!b->Dirty && b->UseCount == 0) return b;
    b->SkipPass = skipPass_;
    skippedUpTo_ = b;
  }
  noVictim_ = true;
  return nullptr;
}

void TOstrakBufferedFile::VictimsMayExist() {
  noVictim_ = false;
  skippedUpTo_ = nullptr;
  ++skipPass_;
}

void TOstrakBufferedFile::Unlink(TOstrakBuffer* b) {
  if (b == skippedUpTo_) skippedUpTo_ = b->Older;
  b->SkipPass = 0;
  if (b->Newer != nullptr)
    b->Newer->Older = b->Older;
  else if (MRUHead == b)
    MRUHead = b->Older;
  if (b->Older != nullptr)
    b->Older->Newer = b->Newer;
  else if (MRUTail == b)
    MRUTail = b->Newer;
  b->Older = nullptr;
  b->Newer = nullptr;
}

void TOstrakBufferedFile::LinkAtHead(TOstrakBuffer* b) {
  b->Newer = nullptr;
  b->Older = MRUHead;
  if (MRUHead != nullptr) MRUHead->Newer = b;
  MRUHead = b;
  if (MRUTail == nullptr) MRUTail = b;
}

void TOstrakBufferedFile::MoveToHead(TOstrakBuffer* b) {
  if (MRUHead == b) return;
  Unlink(b);
  LinkAtHead(b);
}

void TOstrakBufferedFile::AddToBuffers(TOstrakBuffer* b) {
  b->Cached = true;
  if (b->Dirty || b->Queued) ++unwrittenUnits_;
  b->Slot = Buffers.size();
  Buffers.push_back(b);
  byNumber_.Assign(b->Number, b);
}

void TOstrakBufferedFile::KeepWholeBeforeLeaving(TOstrakBuffer& b) {
  // The unit's kept bytes are put back into a cached buffer: one that goes
  // (or is decoded over) has its copy taken while it still holds the unit's
  // state.
  if (b.PatchSerial != 0 && ChangeUnit != nullptr && ChangeUnit->Active() &&
      b.PatchSerial == ChangeUnit->Serial())
    ChangeUnit->Keep(b);
}

void TOstrakBufferedFile::RemoveFromBuffers(TOstrakBuffer* b) {
  if (byNumber_.Find(b->Number) != b || b->Slot >= Buffers.size() || Buffers[b->Slot] != b) Corrupt();
  KeepWholeBeforeLeaving(*b);
  byNumber_.Erase(b->Number);
  if (b->Dirty || b->Queued) --unwrittenUnits_;
  b->Cached = false;
  TOstrakBuffer* last = Buffers.back();
  Buffers[b->Slot] = last;
  last->Slot = b->Slot;
  Buffers.pop_back();
}

bool TOstrakBufferedFile::MayFlushForRoom() {
  // Inside a transaction a write would put uncommitted units on disk, which
  // a rollback (that only drops the cache) could not take back.
  return Exclusive && (Owner == nullptr || !Owner->InTransaction());
}

TOstrakBuffer* TOstrakBufferedFile::VictimForNewUnit() {
  if (static_cast<int64_t>(Buffers.size()) < BufferCapacity) return nullptr;
  TOstrakBuffer* victim = nullptr;
  if (!Exclusive) {
    if (static_cast<int64_t>(Buffers.size()) > static_cast<int64_t>(DirtyBuffers.size()) + Reserve)
      victim = FindVictim();
  } else if (!NoEviction) {
    victim = FindVictim();
    if (victim == nullptr && MayFlushForRoom() && WriteColdUnits()) victim = FindVictim();
  }
  if (victim == nullptr) BufferCapacity += std::max<int32_t>(1, GetCacheGrowStep());
  return victim;
}

void TOstrakBufferedFile::StartUnit(TOstrakBuffer& buffer, int32_t number, uint8_t initArgument) {
  buffer.Clear(initArgument);
  buffer.SetNumber(number);
  buffer.UnitSerial = 0;
  buffer.PatchSerial = 0;
  buffer.DiskEpoch = 0;
}

TOstrakBuffer* TOstrakBufferedFile::GetFreeBuffer(int32_t number, uint8_t initArgument) {
  if (TOstrakBuffer* victim = VictimForNewUnit()) {
    RemoveFromBuffers(victim);
    MoveToHead(victim);
    StartUnit(*victim, number, initArgument);
    return victim;
  }
  TOstrakBuffer* b = NewOrSpareBuffer();
  b->Clear(initArgument);
  b->SetNumber(number);
  LinkAtHead(b);
  return b;
}

TOstrakBuffer* TOstrakBufferedFile::NewOrSpareBuffer() {
  const int32_t size = GetBufferDataSize();
  while (!spareBuffers_.empty()) {
    TOstrakBuffer* b = spareBuffers_.back();
    spareBuffers_.pop_back();
    if (size > 0 && b->Data.size() == static_cast<size_t>(size)) {
      b->Size = size;
      return b;
    }
    delete b;
  }
  return NewBuffer();
}

void TOstrakBufferedFile::KeepSpareBuffer(TOstrakBuffer* buffer) {
  if (buffer == nullptr) return;
  const size_t room = std::min(kMaxSpareBuffers, static_cast<size_t>(std::max<int32_t>(GetMaxBuffers(), 1)));
  if (buffer->Owner != this || buffer->UseCount != 0 || spareBuffers_.size() >= room) {
    delete buffer;
    return;
  }
  // Nothing of its last unit stays attached: a cache's links, queue,
  // change-unit serials and disk image.
  buffer->Dirty = buffer->Queued = buffer->WrittenDuringRun = false;
  buffer->Number = 0;
  buffer->Older = buffer->Newer = nullptr;
  buffer->UnitSerial = buffer->PatchSerial = 0;
  buffer->PatchLast = 0;
  buffer->Slot = 0;
  buffer->DiskImage.clear();
  buffer->DiskEpoch = 0;
  buffer->SkipPass = 0;
  spareBuffers_.push_back(buffer);
}

TOstrakBuffer* TOstrakBufferedFile::CachedOrNew(int32_t number, uint8_t initArgument, bool& isNew) {
  if (TOstrakBuffer* b = FindBuffer(number)) {
    isNew = false;
    MoveToHead(b);
    return b;
  }
  isNew = true;
  TOstrakBuffer* b = GetFreeBuffer(number, initArgument);
  AddToBuffers(b);
  return b;
}

bool TOstrakBufferedFile::GetBuffer(TOstrakBufferCursor* cursor, uint8_t initArgument,
                                    int32_t number, bool readAhead, int32_t direction,
                                    TOstrakBuffer*& buffer) {
  buffer = nullptr;
  int64_t count = UnitCount();
  // Numbers come from list heads, links and child pages of the file.
  if (number < 1 || number > count + 1) Corrupt();

  if (number == count + 1) {
    CheckMaxSize();
    bool isNew = false;
    TOstrakBuffer* b = CachedOrNew(number, initArgument, isNew);
    // A stale unit of that number (the file was cut meanwhile) starts afresh.
    if (!isNew && b->UseCount == 0 && !b->Dirty) b->Clear(initArgument);
    b->AddUse();
    ++Hits;
    IncNextBufferNumber();
    buffer = b;
    return true;
  }

  TOstrakBuffer* found = FindInMRU(number);
  if (found == nullptr) found = FindBuffer(number);
  if (found != nullptr) return HandOutCached(found, buffer);

  // A unit a copying read brought stands for the cached unit it would have
  // left.
  if (const uint8_t* image = CopyImageUnit(number)) {
    // The image is the disk's bytes as of now (see CopyImageUnit).
    runEpoch_ = diskEpoch_;
    Decode(number, initArgument, image);
    TOstrakBuffer* decoded = FindBuffer(number);
    if (decoded == nullptr) Corrupt();
    return HandOutCached(decoded, buffer);
  }

  bool strict = Owner != nullptr && Owner->StrictChangeDetection();
  if (!strict && cursor != nullptr && cursor->ReadLock()) return false;

  int32_t below = 0, above = 0;
  if (readAhead && direction != 0) GetReadAheadRun(cursor, direction, below, above);
  // Never past the file's units; upwards only to the next cached unit, which
  // is newer than the disk. The run fits one transfer.
  const int32_t size = std::max<int32_t>(1, GetBufferSize());
  const int32_t most = std::numeric_limits<int32_t>::max() / size - 1;
  above = std::clamp<int32_t>(above, 0, std::min<int32_t>(static_cast<int32_t>(count - number), most));
  above = CachedDistanceAbove(number, above + 1) - 1;
  below = std::clamp<int32_t>(below, 0, std::min<int32_t>(number - 1, most - above));
  // Units the cache cannot keep beside the others of the run would only be
  // decoded to be pushed out by them before they are read.
  const int32_t room = RoomForRun(below + 1 + above);
  above = std::min(above, room - 1);
  below = std::min(below, room - 1 - above);
  // A lone unit (an index page) would cost a system call for one unit: the
  // mapping gives it without one where it may (see MappedUnit), as the
  // disk's bytes of the moment.
  const uint8_t* mapped = MapLoneMisses && below == 0 && above == 0 ? MappedUnit(number) : nullptr;
  if (mapped != nullptr) {
    runEpoch_ = diskEpoch_;
    Decode(number, initArgument, mapped);
  } else {
    ReadRun(number, below, above, initArgument);
  }

  buffer = FindBuffer(number);
  if (buffer == nullptr) Corrupt();
  MoveToHead(buffer);
  buffer->AddUse();
  return true;
}

// GetBuffer's step for a unit past the end, without the way of a unit
// that must be found or read (each appended record of a large result takes
// one). A victim gives its number up and takes the new one in its place.
TOstrakBuffer* TOstrakBufferedFile::GetAppendedBuffer(uint8_t initArgument, int32_t number) {
  if (number < 1 || number != UnitCount() + 1) Corrupt();
  CheckMaxSize();
  TOstrakBuffer* b = FindBuffer(number);
  if (b != nullptr) {
    MoveToHead(b);
    // A stale unit of that number (the file was cut meanwhile) starts afresh.
    if (b->UseCount == 0 && !b->Dirty) b->Clear(initArgument);
  } else if ((b = VictimForNewUnit()) != nullptr) {
    if (byNumber_.Find(b->Number) != b || b->Slot >= Buffers.size() || Buffers[b->Slot] != b) Corrupt();
    KeepWholeBeforeLeaving(*b);
    byNumber_.Erase(b->Number);
    MoveToHead(b);
    StartUnit(*b, number, initArgument);
    byNumber_.Assign(number, b);
  } else {
    b = NewOrSpareBuffer();
    b->Clear(initArgument);
    b->SetNumber(number);
    LinkAtHead(b);
    AddToBuffers(b);
  }
  b->AddUse();
  ++Hits;
  IncNextBufferNumber();
  return b;
}

bool TOstrakBufferedFile::HandOutCached(TOstrakBuffer* found, TOstrakBuffer*& buffer) {
  MoveToHead(found);
  ++Hits;
  found->AddUse();
  buffer = found;
  return true;
}

bool TOstrakBufferedFile::MapSizeHolds() const {
  return mapSize_ >= 0 && mapWrites_ == WriteCount && mapGeneration_ == CacheGeneration && mapEpoch_ == diskEpoch_;
}

bool TOstrakBufferedFile::MayMap() {
  if (!MapReads || mapRefused_ || InMemory || Owner == nullptr) return false;
  // Without a lock that keeps other writers out (or the file to ourselves)
  // another process may cut the file under the mapping at any moment.
  if (!Exclusive && !Owner->HoldsTableLock()) return false;
  const uint64_t releases = Owner->LockReleases();
  if (!MapSizeHolds() || mapReleases_ != releases) {
    // Read once per hold of the lock: no cut can come before it is given up.
    mapSize_ = Opened ? GetFileSize() : -1;
    mapWrites_ = WriteCount;
    mapGeneration_ = CacheGeneration;
    mapEpoch_ = diskEpoch_;
    mapReleases_ = releases;
  }
  return mapSize_ >= 0;
}

const uint8_t* TOstrakBufferedFile::MappedUnit(int32_t number, uint8_t* dest, int32_t count, int32_t next) {
  const int32_t size = GetBufferSize();
  if (size <= 0 || number < 1 || !MayMap()) return nullptr;
  const int64_t offset = GetDataOffset() + static_cast<int64_t>(number - 1) * size;
  // A unit the file does not hold whole takes the read, which tells what
  // is wrong.
  if (offset + size > mapSize_) return nullptr;
  // Straight into the reader's buffer when it names one, else into ours.
  if (dest == nullptr) {
    if (mapImage_.size() < static_cast<size_t>(size)) mapImage_.resize(static_cast<size_t>(size));
    dest = mapImage_.data();
    count = size;
  }
  // Only inside the size read under this hold of the lock.
  int64_t ahead = next >= 1 ? GetDataOffset() + static_cast<int64_t>(next - 1) * size : -1;
  if (ahead + size > mapSize_) ahead = -1;
  if (ReadMapped(offset, dest, count, ahead) != count) {
    mapRefused_ = true;
    return nullptr;
  }
  ++MappedReads;
  return dest;
}

const uint8_t* TOstrakBufferedFile::CopyImageUnit(int32_t number) {
  if (copyUnits_ <= 0 || number < copyFirst_ || number - copyFirst_ >= copyUnits_) return nullptr;
  if (copyWrites_ != WriteCount || copyGeneration_ != CacheGeneration || copyEpoch_ != diskEpoch_)
    return nullptr;
  if (Owner != nullptr && Owner->LockReleases() != copyReleases_) return nullptr;
  return copyImage_.data() + static_cast<size_t>(number - copyFirst_) * static_cast<size_t>(std::max<int32_t>(1, GetBufferSize()));
}

TOstrakBufferedFile::TCopySource TOstrakBufferedFile::LocateForCopy(TOstrakBufferCursor* cursor, int32_t number,
                                                                   int32_t direction, const uint8_t*& image,
                                                                   TOstrakBuffer*& cached, uint8_t* dest,
                                                                   int32_t count) {
  image = nullptr;
  cached = FindBuffer(number);
  // A scan's units are rarely cached: the map answers without the MRU walk.
  if (cached != nullptr) return TCopySource::Cached;
  image = CopyImageUnit(number);
  if (image != nullptr) return TCopySource::Image;
  bool strict = Owner != nullptr && Owner->StrictChangeDetection();
  if (!strict && cursor != nullptr && cursor->ReadLock()) return TCopySource::Changed;
  // The run fills no cache buffers: it may be longer than the cache's
  // reserve, up to kCopyRunBytes, in one transfer.
  constexpr int32_t kCopyRunBytes = 64 * 1024;
  const int64_t units = UnitCount();
  const int32_t size = std::max<int32_t>(1, GetBufferSize());
  const int32_t limit = std::max<int32_t>({Reserve, kCopyRunBytes / size, 1});
  int32_t below = 0, above = 0;
  if (direction != 0 && cursor != nullptr) cursor->GetReadAheadRun(limit, direction, below, above);
  above = std::clamp<int32_t>(above, 0, std::min<int32_t>(static_cast<int32_t>(units - number), limit - 1));
  below = std::clamp<int32_t>(below, 0, std::min<int32_t>(number - 1, limit - 1 - above));
  const int32_t first = number - below;
  const int64_t length = static_cast<int64_t>(below + 1 + above) * size;
  // A run within a page of memory (an index walk's record that lies apart
  // from the next ones) would cost a system call for a few hundred bytes:
  // the mapping gives the unit without one. Longer runs are read, and
  // serve the next steps from their image.
  constexpr int64_t kMappedRunBytes = 4096;
  if (length <= kMappedRunBytes) {
    if (dest != nullptr) {
      // A record read alone is likely followed by another read alone (an
      // index in no physical order): its bytes are asked for meanwhile.
      const int32_t next = below == 0 && above == 0 && cursor != nullptr ? cursor->NextLoneUnit(direction) : 0;
      if (MappedUnit(number, dest, count, next >= 1 && next <= units ? next : 0) != nullptr)
        return TCopySource::Copied;
    } else {
      image = MappedUnit(number);
      if (image != nullptr) return TCopySource::Image;
    }
  }
  copyUnits_ = 0;
  if (copyImage_.size() < static_cast<size_t>(length)) copyImage_.resize(static_cast<size_t>(length));
  bool allowShort = (Exclusive || (Owner != nullptr && Owner->InTransaction())) &&
                    (Owner != nullptr && Owner->GetChanged());
  int32_t r = 0;
  {
    AccessGuard access(*this);
    r = ReadAt(GetDataOffset() + static_cast<int64_t>(first - 1) * size, copyImage_.data(),
               static_cast<int32_t>(length), allowShort);
  }
  ++RunReads;
  ++Reads;
  BytesRead += r;
  copyFirst_ = first;
  copyUnits_ = std::max(r, 0) / size;
  copyWrites_ = WriteCount;
  copyGeneration_ = CacheGeneration;
  copyEpoch_ = diskEpoch_;
  copyReleases_ = Owner != nullptr ? Owner->LockReleases() : 0;
  image = CopyImageUnit(number);
  // As a run read: a unit the read did not deliver is a corrupt file.
  if (image == nullptr) Corrupt();
  return TCopySource::Image;
}

bool TOstrakBufferedFile::GetBufferForCopy(TOstrakBufferCursor* cursor, uint8_t initArgument,
                                           int32_t number, int32_t direction, TOstrakBuffer*& buffer) {
  buffer = nullptr;
  const int64_t count = UnitCount();
  // Appends and numbers out of the file take the cache's own way.
  if (number < 1 || number > count) return GetBuffer(cursor, initArgument, number, true, direction, buffer);
  const uint8_t* image = nullptr;
  TOstrakBuffer* found = nullptr;
  switch (LocateForCopy(cursor, number, direction, image, found, nullptr, 0)) {
    case TCopySource::Cached:
      return HandOutCached(found, buffer);
    case TCopySource::Changed:
      return false;
    case TCopySource::Image:
    case TCopySource::Copied:
      break;
  }
  if (image == nullptr) Corrupt();
  if (copyBuffer_ == nullptr) copyBuffer_.reset(NewBuffer());
  TOstrakBuffer& copy = *copyBuffer_;
  copy.UseCount = 0;
  copy.Dirty = false;
  copy.WrittenDuringRun = false;
  copy.SetNumber(number);
  copy.ReadFrom(image);
  copy.AddUse();
  buffer = &copy;
  return true;
}

int32_t TOstrakBufferedFile::CopyUnitInto(TOstrakBufferCursor* cursor, int32_t number, int32_t direction,
                                          uint8_t* dest, int32_t count) {
  const int32_t size = GetBufferSize();
  if (number < 1 || number > UnitCount() || count < 0 || count > size || InMemory) return 0;
  const uint8_t* image = nullptr;
  TOstrakBuffer* found = nullptr;
  switch (LocateForCopy(cursor, number, direction, image, found, dest, count)) {
    case TCopySource::Cached:
      // Cached units take GetBufferForCopy's way (a hit).
      return 0;
    case TCopySource::Changed:
      return -1;
    case TCopySource::Copied:
      return 1;
    case TCopySource::Image:
      break;
  }
  if (image == nullptr) Corrupt();
  std::memcpy(dest, image, static_cast<size_t>(count));
  return 1;
}

TOstrakBufferedFile::TCopyKeys TOstrakBufferedFile::CopyKeysNow() {
  return {WriteCount, CacheGeneration, diskEpoch_, Owner != nullptr ? Owner->LockReleases() : 0};
}

int32_t TOstrakBufferedFile::CopyUnitsInto(TOstrakBufferCursor* cursor, const uint32_t* numbers, int32_t n,
                                           uint8_t* dest, int32_t stride, int32_t count, uint8_t* copied) {
  if (n <= 0) return 0;
  std::fill(copied, copied + n, uint8_t{0});
  const int32_t size = GetBufferSize();
  if (size <= 0 || count < 0 || count > size || stride < count || InMemory) return 0;
  const bool strict = Owner != nullptr && Owner->StrictChangeDetection();
  if (!strict && cursor != nullptr && cursor->ReadLock()) return -1;
  if (!MayMap()) return 0;
  const int64_t units = UnitCount();
  pieceOffsets_.clear();
  pieceDests_.clear();
  pieceSlots_.clear();
  const int64_t start = GetDataOffset();
  for (int32_t i = 0; i < n; ++i) {
    const int64_t number = numbers[i];
    // A cached unit may be newer than the disk: CopyUnitInto leaves it to
    // the cache, and so does this.
    if (number < 1 || number > units || FindBuffer(static_cast<int32_t>(number)) != nullptr) continue;
    const int64_t offset = start + (number - 1) * size;
    // Only inside the size read under this hold of the lock.
    if (offset + size > mapSize_) continue;
    pieceOffsets_.push_back(offset);
    pieceDests_.push_back(dest + static_cast<size_t>(i) * static_cast<size_t>(stride));
    pieceSlots_.push_back(i);
  }
  const auto k = static_cast<int32_t>(pieceSlots_.size());
  if (k == 0) return 0;
  if (ReadMappedPieces(pieceOffsets_.data(), pieceDests_.data(), k, count) != k) {
    mapRefused_ = true;
    return 0;
  }
  for (int32_t slot : pieceSlots_) copied[slot] = 1;
  MappedReads += k;
  return k;
}

void TOstrakBufferedFile::ReadRun(int32_t number, int32_t below, int32_t above,
                                  uint8_t initArgument) {
  int32_t size = std::max<int32_t>(1, GetBufferSize());
  int64_t offset = GetDataOffset();
  ++RunReads;
  const int32_t first = number - below;
  const int32_t count = below + 1 + above;
  RunLength = static_cast<int64_t>(count) * size;
  RunStart = offset + static_cast<int64_t>(first - 1) * size;
  // Kept between reads so that a miss costs no allocation; what the read
  // did not fill is zeroed below, so no unit decodes stale bytes.
  std::vector<uint8_t>& runBuffer = runImage_;
  if (runBuffer.size() < static_cast<size_t>(RunLength)) runBuffer.resize(static_cast<size_t>(RunLength));
  int32_t r = 0;
  runEpoch_ = diskEpoch_;
  try {
    bool allowShort = (Exclusive || (Owner != nullptr && Owner->InTransaction())) &&
                      (Owner != nullptr && Owner->GetChanged());
    {
      AccessGuard access(*this);
      r = ReadAt(RunStart, runBuffer.data(), static_cast<int32_t>(RunLength), allowShort);
    }
    ++Reads;
    BytesRead += r;
    if (r < RunLength) std::memset(runBuffer.data() + std::max(r, 0), 0, static_cast<size_t>(RunLength - std::max(r, 0)));
    // Only whole units at the offsets read: first .. first + units - 1;
    // those over the requested one from the top down, then those under it
    // from the bottom up, the requested one last.
    const int32_t units = r / size;
    auto decode = [&](int32_t k) {
      Decode(first + k, initArgument, runBuffer.data() + static_cast<size_t>(k) * size);
    };
    for (int32_t k = units - 1; k > below; --k) decode(k);
    for (int32_t k = 0; k < std::min(below, units); ++k) decode(k);
    if (below < units) decode(below);
  } catch (...) {
    EndRun();
    throw;
  }
  EndRun();
}

void TOstrakBufferedFile::EndRun() {
  RunLength = 0;
  RunStart = 0;
  // A wide run's image is not kept: the cache's own limits bound memory.
  constexpr size_t kKeptImage = size_t{1} << 20;
  if (runImage_.size() > kKeptImage) std::vector<uint8_t>().swap(runImage_);
}

void TOstrakBufferedFile::Decode(int32_t number, uint8_t initArgument, const uint8_t* image) {
  // The run's units decoded so far stand clean at the head, after the
  // stretch the search passed over.
  noVictim_ = false;
  bool isNew = false;
  TOstrakBuffer* b = CachedOrNew(number, initArgument, isNew);
  // A unit written since the run was read has its image from that write.
  const bool imageCurrent = !b->WrittenDuringRun && runEpoch_ == diskEpoch_;
  if (!isNew) KeepWholeBeforeLeaving(*b);
  try {
    b->ReadFrom(image);
  } catch (...) {
    // An image the unit's checks refused leaves it half decoded: it must not
    // stay in the cache, where the next fetch would take it as it is.
    if (b->UseCount == 0 && !b->Dirty) {
      Unlink(b);
      RemoveFromBuffers(b);
      delete b;
    }
    throw;
  }
  // Only a change (a transaction's) will need the image for its journal.
  if (KeepDiskImages && imageCurrent && Owner != nullptr && Owner->InTransaction()) {
    const size_t size = static_cast<size_t>(std::max<int32_t>(0, GetBufferSize()));
    if (image == runImage_.data() && runImage_.size() == size && size > 0) {
      // A run of this one unit (a random leaf's miss): the run's image
      // becomes the unit's, and the unit's old room takes the next run.
      b->DiskImage.swap(runImage_);
      b->DiskEpoch = diskEpoch_;
    } else if (image == mapImage_.data() && mapImage_.size() == size && size > 0) {
      // The same for a unit copied out of the mapping.
      b->DiskImage.swap(mapImage_);
      b->DiskEpoch = diskEpoch_;
    } else {
      KeepDiskImage(*b, image);
    }
  }
}

void TOstrakBufferedFile::ReleaseBuffer(TOstrakBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer == copyBuffer_.get()) {
    buffer->ReleaseUse();
    return;
  }
  buffer->ReleaseUse();
  if (buffer->UseCount == 0 && !buffer->Dirty) {
    // Only a buffer the search passed over can be a victim it would miss.
    noVictim_ = false;
    if (buffer->SkipPass == skipPass_) VictimsMayExist();
  }
  if (buffer->Dirty && !buffer->Queued) {
    buffer->Queued = true;
    DirtyBuffers.push_back(buffer);
  }
}

std::vector<TOstrakBuffer*> TOstrakBufferedFile::UnitsToWrite() {
  if (!Exclusive) return DirtyBuffers;
  std::vector<TOstrakBuffer*> units;
  for (TOstrakBuffer* b : Buffers)
    if (b->Queued && b->UseCount == 0) units.push_back(b);
  std::sort(units.begin(), units.end(),
            [](const TOstrakBuffer* a, const TOstrakBuffer* b) { return CompareBufferNumber(*a, b->Number) < 0; });
  return units;
}

bool TOstrakBufferedFile::HasUnwrittenUnits() const {
  assert(unwrittenUnits_ == CountUnwrittenByWalk());
  return unwrittenUnits_ > 0 || !DirtyBuffers.empty();
}

int64_t TOstrakBufferedFile::CountUnwrittenByWalk() const {
  int64_t count = 0;
  for (const TOstrakBuffer* b : Buffers)
    if (b->Dirty || b->Queued) ++count;
  return count;
}

void TOstrakBufferedFile::RedirtyWritten() {
  for (int32_t number : WrittenUnits) {
    TOstrakBuffer* b = FindBuffer(number);
    if (b == nullptr) continue;
    b->Dirty = true;
    if (!b->Queued) {
      b->Queued = true;
      DirtyBuffers.push_back(b);
    }
  }
  WrittenUnits.clear();
}

bool TOstrakBufferedFile::FlushBuffers() {
  if (Exclusive) DirtyBuffers = UnitsToWrite();
  if (DirtyBuffers.empty()) return false;
  lastFlushUnits_ = static_cast<int32_t>(std::min<size_t>(DirtyBuffers.size(), INT32_MAX));
  WriteDirtyBuffers();
  return true;
}

void TOstrakBufferedFile::KeepRoomForNextBatch() {
  const int64_t wanted = 2 * int64_t{lastFlushUnits_};
  lastFlushUnits_ = 0;
  if (wanted > BufferCapacity) BufferCapacity = static_cast<int32_t>(std::min<int64_t>(wanted, INT32_MAX));
}

bool TOstrakBufferedFile::WriteColdUnits() {
  // The oldest quarter of the chain: the next victims come from there, while
  // the units every change passes (roots, the leaf appends go to) stay at
  // the head and are written once, by the flush, not at every spill.
  const size_t span = std::max<size_t>(1, Buffers.size() / 4);
  std::vector<TOstrakBuffer*> cold;
  size_t seen = 0;
  for (TOstrakBuffer* b = MRUTail; b != nullptr && seen < span; b = b->Newer, ++seen)
    if (b->Queued && b->UseCount == 0) cold.push_back(b);
  if (cold.empty()) return FlushBuffers();
  // Appended units reach the tail in number order already: the check is one
  // pass where the sort was many.
  const auto byNumber = [](const TOstrakBuffer* a, const TOstrakBuffer* b) {
    return CompareBufferNumber(*a, b->Number) < 0;
  };
  if (!std::is_sorted(cold.begin(), cold.end(), byNumber)) std::sort(cold.begin(), cold.end(), byNumber);
  DirtyBuffers = std::move(cold);
  WriteDirtyBuffers();
  return true;
}

void TOstrakBufferedFile::WriteDirtyBuffers() {
  VictimsMayExist();

  int32_t size = std::max<int32_t>(1, GetBufferSize());
  int64_t offset = GetDataOffset();
  // A long run (a commit of many appended records) is written in pieces of
  // at most kWriteRunBytes, each laid out in the same image: one image of
  // the whole run would be fresh memory of its full size at every commit.
  constexpr size_t kWriteRunBytes = 256 * 1024;
  const size_t mostUnits = std::max<size_t>(1, kWriteRunBytes / static_cast<size_t>(size));
  std::unique_ptr<uint8_t[]> writeBuffer;
  size_t writeBufferBytes = 0;
  size_t runBegin = 0;
  while (runBegin < DirtyBuffers.size()) {
    size_t runEnd = runBegin + 1;
    while (runEnd < DirtyBuffers.size() && runEnd - runBegin < mostUnits &&
           static_cast<int64_t>(DirtyBuffers[runEnd]->Number) == int64_t{DirtyBuffers[runEnd - 1]->Number} + 1)
      ++runEnd;
    for (size_t k = runBegin; k < runEnd; ++k) {
      if (DirtyBuffers[k]->UseCount > 0) {
        // Keep only what is still unwritten.
        DirtyBuffers.erase(DirtyBuffers.begin(),
                           DirtyBuffers.begin() + static_cast<ptrdiff_t>(runBegin));
        Corrupt();
      }
    }
    size_t units = runEnd - runBegin;
    int64_t runOffset = offset + static_cast<int64_t>(DirtyBuffers[runBegin]->Number - 1) * size;
    try {
      // Not zero-filled as a whole: a unit writes its memory bytes, and only
      // what lies past them is zeroed here (units that lay out their own
      // image write all of it).
      const size_t runBytes = units * static_cast<size_t>(size);
      // A lone unit whose disk image is kept is laid out in that image and
      // written from there; until the write succeeds the image is not valid.
      TOstrakBuffer* lone = units == 1 && KeepDiskImages ? DirtyBuffers[runBegin] : nullptr;
      uint8_t* run = nullptr;
      if (lone != nullptr) {
        lone->DiskEpoch = 0;
        lone->DiskImage.resize(runBytes);
        run = lone->DiskImage.data();
      } else {
        if (writeBufferBytes < runBytes) {
          writeBuffer.reset(new uint8_t[runBytes]);
          writeBufferBytes = runBytes;
        }
        run = writeBuffer.get();
      }
      for (size_t k = 0; k < units; ++k) {
        uint8_t* image = run + k * static_cast<size_t>(size);
        const size_t filled = ImageBytes(*DirtyBuffers[runBegin + k]);
        std::memset(image + filled, 0, static_cast<size_t>(size) - filled);
        DirtyBuffers[runBegin + k]->WriteTo(image);
      }
      {
        AccessGuard access(*this);
        writingUnits_ = true;
        WriteAt(runOffset, run, static_cast<int32_t>(runBytes));
        writingUnits_ = false;
        if (Owner != nullptr) Owner->SetChanged(true);
      }
      if (lone != nullptr) {
        lone->DiskEpoch = diskEpoch_;
      } else {
        for (size_t k = runBegin; k < runEnd; ++k) {
          if (KeepDiskImages)
            KeepDiskImage(*DirtyBuffers[k], run + (k - runBegin) * static_cast<size_t>(size));
          else
            DirtyBuffers[k]->DiskEpoch = 0;
        }
      }
    } catch (...) {
      // A failed write may have changed part of the run on disk all the same.
      writingUnits_ = false;
      ForgetDiskImages();
      // Nothing of this run is on disk: it and every later run stay dirty,
      // queued and unevictable for the next flush.
      for (size_t k = runBegin; k < runEnd; ++k) {
        DirtyBuffers[k]->Dirty = true;
        DirtyBuffers[k]->Queued = true;
      }
      DirtyBuffers.erase(DirtyBuffers.begin(),
                         DirtyBuffers.begin() + static_cast<ptrdiff_t>(runBegin));
      throw;
    }
    ++RunWrites;
    if (ChangeUnit != nullptr && ChangeUnit->Active()) ChangeUnit->Written(*this);
    if (TrackWrites)
      for (size_t k = runBegin; k < runEnd; ++k) WrittenUnits.push_back(DirtyBuffers[k]->Number);
    if (RunLength > 0) {
      for (size_t k = runBegin; k < runEnd; ++k) {
        int64_t unitOffset = offset + static_cast<int64_t>(DirtyBuffers[k]->Number - 1) * size;
        if (unitOffset >= RunStart && unitOffset < RunStart + RunLength)
          DirtyBuffers[k]->WrittenDuringRun = true;
      }
    }
    runBegin = runEnd;
  }
  DirtyBuffers.clear();
}

void TOstrakBufferedFile::FreeAllBuffers() {
  ++CacheGeneration;
  copyUnits_ = 0;
  for (TOstrakBuffer* b : Buffers) {
    b->Cached = false;
    KeepSpareBuffer(b);
  }
  Buffers.clear();
  unwrittenUnits_ = 0;
  byNumber_.Clear();
  DirtyBuffers.clear();
  VictimsMayExist();
  WrittenUnits.clear();
  MRUHead = nullptr;
  MRUTail = nullptr;
}

TOstrakBuffer* TOstrakBufferedFile::CachedBuffer(int32_t number) {
  return FindBuffer(number);
}

bool TOstrakBufferedFile::GetCachedBuffer(int32_t number, TOstrakBuffer*& buffer) {
  buffer = nullptr;
  if (number < 1 || number > UnitCount()) return false;
  TOstrakBuffer* found = FindBuffer(number);
  return found != nullptr && HandOutCached(found, buffer);
}

TOstrakBuffer* TOstrakBufferedFile::AdoptBuffer(int32_t number) {
  VictimsMayExist();
  bool isNew = false;
  return CachedOrNew(number, 0, isNew);
}

void TOstrakBufferedFile::Requeue(TOstrakBuffer* buffer) {
  buffer->Dirty = true;
  if (!buffer->Queued && buffer->UseCount == 0) {
    buffer->Queued = true;
    DirtyBuffers.push_back(buffer);
  }
}

void TOstrakBufferedFile::Unqueue(TOstrakBuffer* buffer) {
  VictimsMayExist();
  buffer->Dirty = false;
  if (buffer->Queued) {
    DirtyBuffers.erase(std::remove(DirtyBuffers.begin(), DirtyBuffers.end(), buffer), DirtyBuffers.end());
    buffer->Queued = false;
  }
}

void TOstrakBufferedFile::DropUnitsAbove(int32_t count) {
  copyUnits_ = 0;
  std::vector<TOstrakBuffer*> drop;
  for (TOstrakBuffer* b : Buffers)
    if (b->Number > count) drop.push_back(b);
  if (!drop.empty()) VictimsMayExist();
  for (TOstrakBuffer* b : drop) {
    DirtyBuffers.erase(std::remove(DirtyBuffers.begin(), DirtyBuffers.end(), b), DirtyBuffers.end());
    b->Queued = false;
    b->Dirty = false;
    // A buffer still in use stays, clean: the next append of that number
    // starts it afresh.
    if (b->UseCount > 0) continue;
    Unlink(b);
    RemoveFromBuffers(b);
    delete b;
  }
}

bool TOstrakBufferedFile::DropVictims(size_t keep) {
  TOstrakBuffer* b = MRUTail;
  while (Buffers.size() > keep && b != nullptr) {
    TOstrakBuffer* next = b->Newer;
    if (!b->Dirty && b->UseCount == 0) {
      Unlink(b);
      RemoveFromBuffers(b);
      delete b;
    }
    b = next;
  }
  return Buffers.size() <= keep;
}

void TOstrakBufferedFile::TrimBuffers() {
  // One walk from the least recently used end; a file that may write to
  // make room writes once and walks again over what is clean then.
  const size_t m = static_cast<size_t>(std::max<int32_t>(GetMaxBuffers(), 0));
  if (!DropVictims(m) && MayFlushForRoom() && FlushBuffers()) DropVictims(m);
  BufferCapacity = std::max<int32_t>(static_cast<int32_t>(Buffers.size()), static_cast<int32_t>(m));
}

void TOstrakBufferedFile::ReleaseSpareRoom() {
  // Room for twice what is cached or allowed now stays: the cache grows
  // back to its capacity without reallocating.
  const size_t keep = 2 * std::max(Buffers.size(), static_cast<size_t>(std::max<int32_t>(BufferCapacity, 1)));
  if (Buffers.capacity() > keep) Buffers.shrink_to_fit();
  if (DirtyBuffers.capacity() > keep) DirtyBuffers.shrink_to_fit();
  if (WrittenUnits.capacity() > keep) WrittenUnits.shrink_to_fit();
  byNumber_.ShrinkTo(keep);
}

void TOstrakBufferedFile::ResetCache() {
  Hits = 0;
  RunReads = 0;
  Reads = 0;
  RunWrites = 0;
  BufferCapacity = std::max<int32_t>(1, GetMaxBuffers());
  Reserve = GetBufferReserve();
}

void TOstrakBufferedFile::TruncateToHeader() {
  {
    AccessGuard access(*this);
    Seek(0, GetDataOffset());
    Write(nullptr, 0);
  }
  if (Owner != nullptr && Owner->ForceBufferFlush()) Flush();
  if (Owner != nullptr) Owner->SetChanged(true);
}

}  // namespace ostrak
