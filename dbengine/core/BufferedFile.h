// The buffer cache of the table files: TOstrakBuffer (one cached unit) and
// TOstrakBufferedFile (an engine file that caches its fixed-size units).
//
// What it keeps and which rules hold:
// - Units are numbered from 1; unit n lies at GetDataOffset + (n - 1) x
//   GetBufferSize. Buffers holds every cached buffer in no order (each
//   buffer knows its Slot there); a hash map from Number finds the same
//   buffers; the MRU chain links them, newest at MRUHead. Units are put in
//   number order only where order matters: an exclusive flush sorts its
//   queued units, so runs are still written in ascending order.
// - A buffer in use (UseCount > 0) is never evicted, refreshed or written; a
//   dirty buffer is never evicted. A buffer is Queued exactly while it stands
//   in DirtyBuffers.
// - unwrittenUnits_ is the number of buffers in Buffers that are Dirty or
//   Queued: joining and leaving Buffers and every change of the two marks
//   (TUnitMark) move it.
// - Every change that may leave a buffer clean and unused (a release, a
//   flush, a decode, an unqueue, a drop) clears noVictim_.
// - The victim search resumes where it left off: every buffer from MRUTail
//   up to skippedUpTo_ was found dirty or in use and carries the current
//   skipPass_. A buffer that leaves the chain shrinks that stretch; one of
//   it that turns clean and unused (a release, a flush, an unqueue, a drop)
//   ends it. So the search takes the same victim as a walk from the tail,
//   without passing the same dirty buffers again for every unit read.
// - Numbers come from files: a number outside 1 .. GetBufferCount + 1 is a
//   corrupt file (RaiseCorrupt) before any I/O.
// - A run read fills the units that lie at the offsets it read; a unit that a
//   run did not deliver is never taken from another unit's bytes.
// - A flush marks a run's buffers clean only after the run's one write
//   succeeded; a failed write leaves it and every later run dirty and queued.
// - While the owner is in a transaction the cache never writes to make room:
//   it grows, and trimming drops only clean buffers. Outside one, an
//   exclusive file makes room by writing the changed units of the least
//   recently used quarter of its chain only, so the units at the head (which
//   every change passes) are not written again at every spill.
// - No stale heap bytes reach disk: a unit's write image past the bytes
//   TOstrakBuffer::WriteTo copies is zeroed before the unit writes it, and a
//   unit that lays out its own image (records, pages, blocks) writes all of
//   it. The read run image is reused, and the part a read did not fill is
//   zeroed.
// - The cache takes no lock of its own; BeginAccess/EndAccess hold the shared
//   file's lock around each seek and transfer.
// - While TrackWrites is set, every unit a flush wrote is listed in
//   WrittenUnits, so that a flush undone on disk can be marked unwritten
//   again (RedirtyWritten) as long as its buffers are still cached.
// - Every mutator of a buffer and of its descendants (records, pages,
//   blocks) calls BeforeChange first, quiet ones too: while a change unit is
//   attached to the file (ChangeUnit), the buffer's state from before the
//   unit is kept there. Only buffers in use (fetched) count; the cache's own
//   clearing of a free buffer is no change. A mutator that only overwrites
//   bytes in place may call BeforeChangeBytes instead, one that rewrites the
//   data from some offset to the end (and the size and shape state with
//   it) BeforeChangeTail; a buffer whose unit kept only such bytes has its
//   whole copy taken before it leaves the cache or is decoded again, so a
//   rollback never needs it cached.
// - CacheGeneration moves whenever every cached buffer is dropped.
// - With KeepDiskImages, a buffer's DiskImage holds the unit's bytes exactly
//   as they lie on disk while its DiskEpoch equals the file's: taken from a
//   run read inside a transaction (unless a write came between the read and
//   the decode) and from every unit write that succeeded. Any other write of
//   the units' area, a cut, a failed write or a copy over the file moves the
//   file's epoch, and a buffer that takes another number forgets its image,
//   so a journal never takes a stale image for the disk's bytes.
// - A copying read (GetBufferForCopy) leaves the units of its run uncached:
//   it keeps the run's image, and a unit not cached is decoded from it (into
//   a buffer outside the cache for the copying reader, into the cache for
//   GetBuffer) only while the image is what a run read would bring: no write
//   through this file, no drop of the cache and no release of a table lock
//   (the owner's LockReleases) since it was read, so no commit of another
//   process can lie between the read and the use. A cached unit always comes
//   before the image.
// - A copying read of a short run, and with MapLoneMisses a miss of
//   GetBuffer whose run is the unit alone, take the unit out of a read-only
//   mapping of the file instead (no system call): only while the size read
//   since the last release of the table lock (or, for an exclusive file,
//   since the last cut, drop or sequential write through this file; a
//   positioned write through it only grows the size it knows) covers the
//   unit, and only under a lock that keeps every cut of another process
//   out, or on a file opened exclusively, as a byte past the end of a
//   mapping faults. A mapping shows the disk's bytes of the moment, as a
//   read would.
// - CopyUnitInto is the same copying read for a reader that wants only the
//   unit's stored bytes: under the same rules, they go from the run's image
//   or the mapping straight into the reader's memory, with no buffer between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineFile.h"

namespace ostrak {

class TOstrakBufferedFile;
class TOstrakChangeUnit;

// What the cache needs of the open table that owns its file (the table
// manager implements it).
class TOstrakBufferedFileOwner {
 public:
  virtual ~TOstrakBufferedFileOwner() = default;
  // The owning session is remote: such tables have no files and no cache.
  virtual bool IsRemote() = 0;
  virtual void GetTableName(std::string& name) = 0;
  virtual void GetDatabaseName(std::string& name) = 0;
  virtual bool InTransaction() = 0;
  // Set by the cache after it wrote units or cut the file.
  virtual bool GetChanged() = 0;
  virtual void SetChanged(bool value) = 0;
  // The session's settings, reached through the database.
  virtual bool ForceBufferFlush() = 0;
  virtual bool StrictChangeDetection() = 0;
  // Moves whenever this process gives up a lock on the table, after which
  // another process may commit; an owner whose table nobody else can change
  // leaves it at 0.
  virtual uint64_t LockReleases() { return 0; }
  // A lock of this process on the table is held now (a read or write lock,
  // or a transaction's own byte), one that keeps every other writer out
  // until LockReleases moves (so no other process can cut the file before
  // then).
  virtual bool HoldsTableLock() { return false; }
};

// What the cache asks of the cursor that fetches a unit.
class TOstrakBufferCursor {
 public:
  virtual ~TOstrakBufferCursor() = default;
  // Takes the table's read lock; true when another process changed the table.
  virtual bool ReadLock() = 0;
  // Units to read in one run from the current one: forward (1) or backward.
  virtual int32_t GetReadAheadCount(int32_t maxCount, int32_t direction) = 0;
  // The run around the unit the scan needs now, reached going `direction`:
  // `below` units under it and `above` over it, together under maxCount. A
  // cursor that knows which units it needs next may turn the run against
  // the scan's direction; by default it runs the scan's way.
  virtual void GetReadAheadRun(int32_t maxCount, int32_t direction, int32_t& below, int32_t& above) {
    const int32_t more = GetReadAheadCount(maxCount, direction) - 1;
    below = direction == 2 ? more : 0;
    above = direction == 2 ? 0 : more;
  }
  // BLOB blocks to read in one run, at most maxCount. A cursor that does not
  // answer reads one block at a time.
  virtual uint32_t GetBlobReadAheadCount(uint32_t maxCount) const {
    (void)maxCount;
    return 1;
  }
  // The unit a scan that now needs a unit read alone reads next going
  // `direction`, when it knows (0: not known): a hint, never read for it.
  virtual int32_t NextLoneUnit(int32_t direction) {
    (void)direction;
    return 0;
  }
};

class TOstrakBuffer;

// A buffer's Dirty or Queued mark, read and set as a bool. A change of it is
// counted by the buffer's file while the buffer is cached, so that asking
// whether any cached unit is unwritten (at every row change) walks nothing.
class TUnitMark {
 public:
  explicit TUnitMark(TOstrakBuffer* buffer) : buffer_(buffer) {}
  TUnitMark(const TUnitMark&) = delete;
  TUnitMark& operator=(const TUnitMark& other) { return *this = other.set_; }
  inline TUnitMark& operator=(bool set);
  operator bool() const { return set_; }

 private:
  TOstrakBuffer* buffer_;
  bool set_ = false;
};

class TOstrakBuffer : public TOstrakBaseObject {
 public:
  explicit TOstrakBuffer(TOstrakBufferedFile* owner);
  ~TOstrakBuffer() override = default;

  TOstrakBufferedFile* Owner;
  TUnitMark Dirty{this};
  TUnitMark Queued{this};
  // In the owner's Buffers: its marks count there.
  bool Cached = false;
  bool WrittenDuringRun = false;
  uint32_t UseCount = 0;
  int32_t Number = 0;
  std::vector<uint8_t> Data;  // size() is the allocation; only grows
  int32_t Size = 0;
  TOstrakBuffer* Older = nullptr;
  TOstrakBuffer* Newer = nullptr;
  // The serial of the change unit that kept this buffer's earlier state.
  uint64_t UnitSerial = 0;
  // The serial of the change unit that kept only the bytes its in-place
  // changes overwrote (BeforeChangeBytes), no copy of the whole buffer.
  uint64_t PatchSerial = 0;
  // Its newest kept byte range in that unit (the unit's own numbering).
  uint32_t PatchLast = 0;
  // Position in the owner's Buffers.
  size_t Slot = 0;
  // The unit's bytes on disk, valid while DiskEpoch is the owner's (see
  // TOstrakBufferedFile::KnownDiskImage).
  std::vector<uint8_t> DiskImage;
  uint64_t DiskEpoch = 0;
  // The owner's victim search pass that passed over this buffer.
  uint64_t SkipPass = 0;

  // Called first by every mutator: hands the state from before the first
  // change to the file's change unit.
  void BeforeChange();
  // Called instead by a mutator that only overwrites `count` bytes of Data
  // at `offset` in place (and may mark the buffer dirty): the change unit
  // keeps those bytes instead of a copy of the buffer.
  void BeforeChangeBytes(size_t offset, size_t count);
  // Called instead by a mutator that rewrites Data from `offset` to its end
  // and may change Size and the shape state, and nothing else (an entry
  // taken out of a page): the change unit keeps those bytes, the size and
  // the shape state instead of a copy of the buffer.
  void BeforeChangeTail(size_t offset);
  // Called instead by a mutator that takes `removed` bytes out of Data at
  // `offset` (the bytes after them shift down, Size shrinks by `removed`),
  // then overwrites at most `touched` bytes from `offset` on, and may change
  // the shape state (an entry taken out of a page, and the next entry's
  // compression bytes): the change unit keeps the bytes removed and touched,
  // not the whole tail.
  void BeforeChangeCut(size_t offset, size_t removed, size_t touched);
  // Called instead by a mutator that opens `inserted` bytes at `offset`
  // (the bytes from there shift up unchanged, Size grows by `inserted`),
  // writes only into the opened bytes, and may change the shape state (an
  // entry put into a page): the change unit keeps the size and the shape
  // state and shifts the bytes back on undo, copying none of them.
  void BeforeChangeGap(size_t offset, size_t inserted);
  // What beside Data and Size such a change alters (a page's entry count
  // and used bytes), packed; a plain buffer has none.
  virtual uint64_t ShapeState() const { return 0; }
  // Puts a shape state back: no change of its own (a change unit's undo).
  virtual void SetShapeState(uint64_t) {}
  virtual void Assign(const TOstrakBuffer& source);
  virtual void SetData(const void* bytes);
  virtual void GetData(void* bytes) const;
  virtual void Clear(uint8_t argument);
  // Source and Dest are the unit's disk image (GetBufferSize bytes).
  virtual void ReadFrom(const uint8_t* source);
  virtual void WriteTo(uint8_t* dest);
  virtual bool SameAs(const TOstrakBuffer& other) const;
  virtual bool SameData(const void* bytes) const;

  void SetNumber(int32_t number) { Number = number; }
  // Grows zero-filled, never shrinks the allocation, frees it at 0.
  void SetSize(int32_t size);
  void AddUse() { ++UseCount; }
  void ReleaseUse() {
    if (UseCount > 0) --UseCount;
  }
};

// A buffer's number with a number (both 1 or more): -1, 0 or 1.
int CompareBufferNumber(const TOstrakBuffer& buffer, int32_t number);

// The cache's map from unit number to buffer: open addressing with linear
// probing in one array, so that adding, finding and removing a number (each
// unit a scan reads or an append takes does all three) allocate nothing and
// touch one or two cache lines. Removal shifts the following entries back,
// so no deleted marks pile up.
class TBufferNumberMap {
 public:
  TOstrakBuffer* Find(int32_t number) const;
  // Maps `number` to `buffer`, replacing the buffer it had.
  void Assign(int32_t number, TOstrakBuffer* buffer);
  // Removes `number`; false when it was not mapped.
  bool Erase(int32_t number);
  void Clear();
  // Gives back the array's room beyond what `room` numbers need.
  void ShrinkTo(size_t room);
  size_t Size() const { return size_; }

 private:
  struct Entry {
    int32_t Number = 0;
    TOstrakBuffer* Buffer = nullptr;  // null: a free entry
  };
  size_t Home(int32_t number) const {
    return static_cast<size_t>((static_cast<uint32_t>(number) * 0x9E3779B1u) >> shift_) & (entries_.size() - 1);
  }
  void Rehash(size_t capacity);

  std::vector<Entry> entries_;  // empty, or a power of two entries at most half full
  size_t size_ = 0;
  uint32_t shift_ = 0;
};

class TOstrakBufferedFile : public TOstrakEngineFile {
 public:
  explicit TOstrakBufferedFile(TOstrakBufferedFileOwner* owner,
                               TOstrakEngineManager* engine = nullptr);
  ~TOstrakBufferedFile() override;

  TOstrakBufferedFileOwner* Owner;
  int64_t RunLength = 0;  // bytes of the run read in progress, else 0
  int64_t RunStart = 0;
  TOstrakBuffer* MRUHead = nullptr;
  TOstrakBuffer* MRUTail = nullptr;
  std::vector<TOstrakBuffer*> Buffers;       // owned, in no order
  std::vector<TOstrakBuffer*> DirtyBuffers;  // not owned
  int32_t BufferCapacity = 0;                // entries before a victim is sought
  // Statistics (no part in the cache's decisions).
  int64_t Hits = 0;
  int64_t RunReads = 0;
  int64_t Reads = 0;
  int64_t BytesRead = 0;
  int64_t RunWrites = 0;
  // Units a copying read took out of the file's mapping.
  int64_t MappedReads = 0;
  // Off: copying reads never use the mapping (tests compare both ways).
  bool MapReads = true;
  // A miss of GetBuffer whose run is the unit alone takes it out of the
  // mapping too (an index file's pages, which are fetched one at a time).
  bool MapLoneMisses = false;
  int32_t Reserve = 0;
  // Index files opened exclusively: grow instead of evicting.
  bool NoEviction = false;
  bool TrackWrites = false;
  std::vector<int32_t> WrittenUnits;
  // The change unit attached to the file (not owned), and the generation of
  // the cache (moves when every buffer is dropped).
  TOstrakChangeUnit* ChangeUnit = nullptr;
  uint64_t CacheGeneration = 0;

  // Keep the disk images of units read inside a transaction and of units
  // written, for a journal (set by the owner of a journalled table).
  bool KeepDiskImages = false;

  void Open() override;
  void Close() override;
  void CreateFile() override;
  // Writes of the file outside the unit flush: images of units they may
  // cover are forgotten first.
  void Write(const void* buffer, int32_t count) override;
  void WriteAt(int64_t offset, const void* buffer, int32_t count) override;
  void CopyFromNamedFile(const std::string& sourceName, uint16_t percentStep,
                         const TOstrakCopyProgress& onProgress) override;
  void CopyFromFile(TOstrakEngineFile& other, int64_t count, uint16_t percentStep,
                    const TOstrakCopyProgress& onProgress) override;
  // The bytes unit `number` has on disk (GetBufferSize of them) when the
  // cache knows them, else null.
  const uint8_t* KnownDiskImage(int32_t number) const;
  // The disk changed other than through the cache: no kept image is trusted.
  void ForgetDiskImages() { ++diskEpoch_; }

  virtual TOstrakBuffer* NewBuffer() = 0;
  // Raises the file's corruption error (never returns).
  virtual void RaiseCorrupt() = 0;
  virtual void CheckMaxSize() = 0;
  virtual void IncNextBufferNumber() = 0;
  virtual int32_t GetMaxBuffers() = 0;
  virtual int32_t GetBufferReserve() = 0;
  virtual int32_t GetBufferSize() = 0;
  virtual int32_t GetBufferDataSize() = 0;
  virtual int64_t GetDataOffset() = 0;
  virtual int32_t GetBufferCount() = 0;
  virtual int32_t GetChangeCount() = 0;
  virtual uint8_t GetMRUSearchDepth() = 0;
  virtual int32_t GetCacheGrowStep() = 0;
  virtual int32_t GetReadAheadCount(TOstrakBufferCursor* cursor, int32_t direction);
  // The units to read under and over the requested one (the cursor's run,
  // see TOstrakBufferCursor); by default GetReadAheadCount the scan's way.
  virtual void GetReadAheadRun(TOstrakBufferCursor* cursor, int32_t direction, int32_t& below,
                               int32_t& above);
  virtual void ResetCache();
  virtual void ReadHeader() = 0;
  virtual void WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  virtual void TruncateToHeader();
  virtual void ValidateHeader() = 0;
  virtual void VerifyRepairHeader() = 0;
  virtual bool HeaderChanged() = 0;

  // False only when the cursor reports that the table changed; on true the
  // buffer is in use once more.
  bool GetBuffer(TOstrakBufferCursor* cursor, uint8_t initArgument, int32_t number, bool readAhead,
                 int32_t direction, TOstrakBuffer*& buffer);
  // The new unit `number` past the file's last (GetBufferCount + 1, else
  // the file is corrupt), handed out in use as GetBuffer hands it out: an
  // append's record or page. A victim it takes keeps its place in Buffers.
  TOstrakBuffer* GetAppendedBuffer(uint8_t initArgument, int32_t number);
  // The same for a reader that copies the unit at once and changes nothing
  // in it: a unit that is not cached comes in a buffer outside the cache,
  // valid until the next call, and the run read for it is not cached.
  bool GetBufferForCopy(TOstrakBufferCursor* cursor, uint8_t initArgument, int32_t number,
                        int32_t direction, TOstrakBuffer*& buffer);
  bool IsCopyBuffer(const TOstrakBuffer* buffer) const { return buffer != nullptr && buffer == copyBuffer_.get(); }
  // The same read for a reader that wants only the unit's stored bytes: the
  // first `count` of them copied straight into `dest` from the run's image
  // or the mapping, with no buffer between. 1 when copied; -1 when the lock
  // found the table changed (nothing copied); 0 when the unit must come
  // through GetBufferForCopy instead (cached, or not one of the file's
  // units), with nothing read.
  int32_t CopyUnitInto(TOstrakBufferCursor* cursor, int32_t number, int32_t direction, uint8_t* dest,
                       int32_t count);
  // CopyUnitInto for the many units a walk reads one after another, with
  // one lock check, one check of the mapping and one hold of the file's
  // lock for all: unit numbers[i]'s first `count` bytes go to dest + i x
  // `stride` when the mapping may serve it (copied[i] set). A unit that is
  // cached or that the mapping may not serve is left (copied[i] clear) to
  // the read of one unit. -1 when the lock found the table changed (nothing
  // copied), else the number of units copied.
  int32_t CopyUnitsInto(TOstrakBufferCursor* cursor, const uint32_t* numbers, int32_t n, uint8_t* dest,
                        int32_t stride, int32_t count, uint8_t* copied);
  // What the disk's bytes copied out of this file stay the disk's under, as
  // for the copying read's run: no write through this file, no drop of the
  // cache, no move of the disk epoch and no release of the owner's table
  // lock since (so no other process can have cut or written the file
  // meanwhile). A reader that keeps CopyUnitsInto's copies past the call
  // takes the keys with them and trusts them only while they are the keys
  // of now.
  struct TCopyKeys {
    uint64_t Writes = 0, Generation = 0, Epoch = 0, Releases = 0;
    bool operator==(const TCopyKeys&) const = default;
  };
  TCopyKeys CopyKeysNow();
  void ReleaseBuffer(TOstrakBuffer* buffer);
  bool FlushBuffers();
  // The buffers the next FlushBuffers writes, in its order.
  std::vector<TOstrakBuffer*> UnitsToWrite();
  // Whether any cached unit is changed and not yet written.
  bool HasUnwrittenUnits() const;
  // Cached buffers that are dirty or queued, as counted at each change of
  // their marks; CountUnwrittenByWalk finds the same by walking the cache.
  int64_t UnwrittenUnits() const { return unwrittenUnits_; }
  int64_t CountUnwrittenByWalk() const;
  // Marks the units listed in WrittenUnits changed and queued again (those
  // still cached) and empties the list.
  void RedirtyWritten();
  void FreeAllBuffers();
  void TrimBuffers();
  // A commit that goes on with its transaction (a long change's interim
  // commit) leaves the units it wrote cached, clean, and the change's next
  // batch mostly goes back to them (the leaves of an index it walks out of
  // order). Room for the next batch's changed units beside them: at least
  // twice the units that commit's flush wrote. The transaction's end trims
  // the cache back (TrimBuffers).
  void KeepRoomForNextBatch();
  // Buffer objects no longer used (a cache emptied, a cursor's own record
  // and page buffers at its close) are kept, at most kSpareBuffers, for the
  // next ones this file makes: a statement's result table object kept for
  // the next result, a source table opened by every statement. They are at
  // most as many as the cache may hold (and kMaxSpareBuffers), so they never
  // take more memory than the cache itself. A spare holds no unit (it is
  // cleared before use) and is taken only while its allocation is this
  // file's unit size. NewOrSpareBuffer hands one out (or a new one);
  // KeepSpareBuffer takes one back, or frees it.
  static constexpr size_t kMaxSpareBuffers = 64;
  TOstrakBuffer* NewOrSpareBuffer();
  void KeepSpareBuffer(TOstrakBuffer* buffer);
  // Gives back the room the cache's lists and number map kept from a time
  // it held far more units than now (a long transaction): a cache kept open
  // idle should not hold it, nor walk or clear a map sized for it.
  void ReleaseSpareRoom();
  // Change units: the cached buffer of a number (none when not cached); the
  // buffer of a number made cached without reading it (a unit put back);
  // a buffer marked changed and queued for the next flush, or clean and off
  // the queue; the cached units numbered past `count` dropped (a buffer
  // still in use is only made clean).
  TOstrakBuffer* CachedBuffer(int32_t number);
  TOstrakBuffer* AdoptBuffer(int32_t number);
  // A unit of the file that is cached, handed out as GetBuffer hands out a
  // hit; false, with nothing done, when it is not cached.
  bool GetCachedBuffer(int32_t number, TOstrakBuffer*& buffer);
  void Requeue(TOstrakBuffer* buffer);
  void Unqueue(TOstrakBuffer* buffer);
  void DropUnitsAbove(int32_t count);
  int64_t GetFileEnd();

 protected:
  // RaiseCorrupt, made sure never to return.
  [[noreturn]] void Corrupt();
  // Units in the file, never negative.
  int32_t UnitCount();

 private:
  TOstrakBuffer* FindBuffer(int32_t number) const;
  // The first cached unit in number + 1 .. number + count - 1, as its
  // distance from number; count when there is none.
  int32_t CachedDistanceAbove(int32_t number, int32_t count) const;
  TOstrakBuffer* FindInMRU(int32_t number);
  TOstrakBuffer* FindVictim();
  // How many units of a run of `wanted` (at least 1) the cache can take
  // without pushing out one of them for another.
  int32_t RoomForRun(int32_t wanted);
  void Unlink(TOstrakBuffer* buffer);
  void LinkAtHead(TOstrakBuffer* buffer);
  void MoveToHead(TOstrakBuffer* buffer);
  // A cached unit handed out as a hit: most recent, in use.
  bool HandOutCached(TOstrakBuffer* found, TOstrakBuffer*& buffer);
  void AddToBuffers(TOstrakBuffer* buffer);
  // A buffer whose change unit kept only some of its bytes gets its whole
  // copy kept now (it leaves the cache, or a read decodes over it).
  void KeepWholeBeforeLeaving(TOstrakBuffer& buffer);
  void RemoveFromBuffers(TOstrakBuffer* buffer);
  // Unlinks, removes and frees clean unused buffers from the least recently
  // used end until at most `keep` remain; false when some had to stay.
  bool DropVictims(size_t keep);
  // A cleared buffer numbered `number`, at the head of the chain, not yet in
  // Buffers.
  TOstrakBuffer* GetFreeBuffer(int32_t number, uint8_t initArgument);
  // The clean unused buffer the cache gives up for a new unit when it is
  // full (null: it grows instead), still in Buffers and the chain.
  TOstrakBuffer* VictimForNewUnit();
  // A buffer taking unit `number` afresh: cleared, no state of its last unit.
  static void StartUnit(TOstrakBuffer& buffer, int32_t number, uint8_t initArgument);
  std::vector<TOstrakBuffer*> spareBuffers_;
  TOstrakBuffer* CachedOrNew(int32_t number, uint8_t initArgument, bool& isNew);
  // Reads units number - below .. number + above in one transfer; the
  // requested unit is decoded last, so the run cannot evict it.
  void ReadRun(int32_t number, int32_t below, int32_t above, uint8_t initArgument);
  // Ends the run read in progress.
  void EndRun();
  // One unit of a run from its image; a unit whose image is refused leaves
  // the cache.
  void Decode(int32_t number, uint8_t initArgument, const uint8_t* image);
  // Writing to make room is allowed: an exclusive file not in a transaction.
  bool MayFlushForRoom();
  // An exclusive file making room: writes the changed units among the least
  // recently used quarter of the cache (all of them when that part has none).
  bool WriteColdUnits();
  // Writes DirtyBuffers in runs of consecutive units (256 KB at most each) and
  // empties it.
  void WriteDirtyBuffers();
  // Keeps `image` as the disk image of `buffer` under the current epoch.
  void KeepDiskImage(TOstrakBuffer& buffer, const uint8_t* image);

  TBufferNumberMap byNumber_;
  // The image of the last run read (its size only grows).
  std::vector<uint8_t> runImage_;
  // The last copying read's run: units copyFirst_ .. copyFirst_ +
  // copyUnits_ - 1 as read, valid while the file's WriteCount, the
  // CacheGeneration, the disk epoch and the owner's LockReleases are those
  // it was read under; the buffer a copying reader gets for a unit that is
  // not cached.
  std::vector<uint8_t> copyImage_;
  int32_t copyFirst_ = 0;
  int32_t copyUnits_ = 0;
  uint64_t copyWrites_ = 0;
  uint64_t copyGeneration_ = 0;
  uint64_t copyEpoch_ = 0;
  uint64_t copyReleases_ = 0;
  std::unique_ptr<TOstrakBuffer> copyBuffer_;
  // The unit's image in the copying read's run, null when it holds none.
  const uint8_t* CopyImageUnit(int32_t number);
  // The unit's bytes copied out of the file's mapping into mapImage_ (its
  // first `count` bytes into `dest` when that is given, then returned),
  // null when the mapping may not serve it (see the rule above). The first
  // `count` bytes of unit `next` (0: none), read next, are asked of memory.
  const uint8_t* MappedUnit(int32_t number, uint8_t* dest = nullptr, int32_t count = 0, int32_t next = 0);
  // Whether the mapping may serve units now (the rule above), mapSize_ read
  // again when its keys moved.
  bool MayMap();
  // CopyUnitsInto's lists, kept between calls.
  std::vector<int64_t> pieceOffsets_;
  std::vector<uint8_t*> pieceDests_;
  std::vector<int32_t> pieceSlots_;
  // Where a copying read finds unit `number` (within the file): cached
  // (`cached`), in the run's image or the mapping's copy (`image`), copied
  // out of the mapping straight into `dest` already (only when `dest` is
  // given), or nowhere as the lock found the table changed.
  enum class TCopySource { Cached, Image, Copied, Changed };
  TCopySource LocateForCopy(TOstrakBufferCursor* cursor, int32_t number, int32_t direction, const uint8_t*& image,
                            TOstrakBuffer*& cached, uint8_t* dest, int32_t count);
  // The file's size as read under the keys beside it (the same as the
  // copying run's), -1 when it must be read again.
  int64_t mapSize_ = -1;
  // Whether mapSize_ is still the size by its keys (the lock's releases
  // aside, which MappedUnit asks of the owner).
  bool MapSizeHolds() const;
  uint64_t mapWrites_ = 0;
  uint64_t mapGeneration_ = 0;
  uint64_t mapEpoch_ = 0;
  uint64_t mapReleases_ = 0;
  std::vector<uint8_t> mapImage_;
  // The file refused to be mapped: copying reads read.
  bool mapRefused_ = false;
  // The last victim search found every cached buffer dirty or in use, and
  // none has become clean and unused since.
  bool noVictim_ = false;
  // Units the last FlushBuffers wrote, for KeepRoomForNextBatch.
  int32_t lastFlushUnits_ = 0;
  // Moves whenever the disk may differ from the images kept; starts past 0,
  // the epoch of a buffer without image.
  uint64_t diskEpoch_ = 1;
  // The epoch the run read in progress read under.
  uint64_t runEpoch_ = 0;
  // A unit run's write is in progress: its images are taken after it.
  bool writingUnits_ = false;
  TOstrakBuffer* skippedUpTo_ = nullptr;
  uint64_t skipPass_ = 1;
  // A buffer may have turned clean and unused: the next search walks from
  // the tail again.
  void VictimsMayExist();
  // Cached buffers that are dirty or queued (TUnitMark keeps it).
  int64_t unwrittenUnits_ = 0;
  friend class TUnitMark;
};

inline TUnitMark& TUnitMark::operator=(bool set) {
  if (set == set_) return *this;
  const bool was = buffer_->Dirty || buffer_->Queued;
  set_ = set;
  const bool now = buffer_->Dirty || buffer_->Queued;
  if (buffer_->Cached && was != now) buffer_->Owner->unwrittenUnits_ += now ? 1 : -1;
  return *this;
}

}  // namespace ostrak
