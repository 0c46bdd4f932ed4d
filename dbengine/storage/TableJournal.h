// TOstrakTableJournal: the rollback journal that makes one flush of a table
// all or nothing.
//
// Before a flush overwrites bytes its data, index or BLOB file held when the
// journal began, the original bytes go into the journal, beside each file's
// size at the start. A flush that completes removes the journal; one cut
// short (a killed process, a failed write) is undone by putting the original
// bytes back and cutting each file to its original size. The journal is the
// table's name with JournalExtension, beside the data file.
//
// Layout (little-endian): "OSTRAKJ1", u32 header size, u32 nonce, u32 writer
// process, u16 length and the name of a master journal in the same folder
// (empty: none), then for the data, index and BLOB file u8 present, i64
// original size, u64 device, u64 inode; u32 CRC-32 of the header. Records
// follow: u8 file, i64 offset, u32 length, u32 CRC-32 (of the nonce, these
// three fields and the bytes), then the original bytes.
//
// Rules kept:
// - Each original byte is kept once, the first time it is to be overwritten,
//   and its record reaches the journal file before the write it protects.
// - With sync, the journal (and, once, its folder) reaches the disk before
//   the flush first writes a table file; the caller syncs the table files
//   before Commit, and Commit syncs the folder after removing the journal.
// - Reading stops at the first record that is torn or fails its checksum: a
//   write it would have protected never started.
// - A journal found on disk whose owner lock is free is hot, unless it names
//   a master journal that no longer exists (its transaction committed: the
//   journal is stale). A hot journal is rolled back before anything of the
//   table is read; a stale one is only removed. The device and inode are
//   kept for the record only: a folder copied with its hot journal is rolled
//   back like the original.
// - A journal naming a master that is not one name of the engine's own form,
//   or a file of that name that does not read as a master, is refused and
//   left as it is: no name read from a journal reaches another folder.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/storage/JournalFile.h"

namespace ostrak {

class TOstrakTableFileBase;

class TOstrakTableJournal {
 public:
  static constexpr const char* JournalExtension = ".jnl";
  // Data, index and BLOB file; null for a file that is not open.
  using TFiles = std::array<TOstrakTableFileBase*, 3>;
  enum class TRecovery { None, Busy, Stale, RolledBack, Refused };

  TOstrakTableJournal(const std::string& path, const TFiles& files);
  // A journal still active here is abandoned: it stays on disk, hot.
  ~TOstrakTableJournal();
  TOstrakTableJournal(const TOstrakTableJournal&) = delete;
  TOstrakTableJournal& operator=(const TOstrakTableJournal&) = delete;

  const std::string& Path() const { return path_; }
  bool Active() const { return file_.IsOpen(); }
  // Whether a file of the journal's name is on disk (this journal's or one
  // left by another writer).
  bool OnDisk() const { return TOstrakJournalFile::ExistsSystem(systemPath_); }
  bool Syncs() const { return sync_; }

  // Makes the journal file (mode: its permission bits) and notes each open
  // file's size. Raises 9218 when it cannot be made.
  void Begin(const std::string& masterName, bool sync, uint32_t mode);
  // Keeps the original bytes of [offset, offset + count) of `file` that lie
  // before its original end; count < 0 keeps everything from `offset` on (a
  // cut). The records wait in memory until WritePending.
  void Protect(const TOstrakTableFileBase& file, int64_t offset, int64_t count);
  // Protect of `count` units of `unitSize` bytes from `offset` on, one after
  // the other: the same records as a Protect per unit, with one read of the
  // file for a run of units nothing kept yet.
  void ProtectUnits(const TOstrakTableFileBase& file, int64_t offset, int64_t unitSize, int32_t count);
  // Puts the waiting records into the journal file and, with sync, makes the
  // journal durable. A waiting record of a unit whose disk bytes the file's
  // cache knows refers to those bytes instead of a copy of them, so between
  // a Protect and its WritePending nothing may read into that cache or write
  // from it (a flush protects, writes the journal, then writes the units). A
  // Protect or WritePending that fails copies those bytes in first: records
  // that stay waiting after an error hold their own bytes.
  void WritePending();
  // The flush is complete: the journal goes.
  void Commit();
  // Undoes every write the journal protects and removes it. When that fails
  // the journal is abandoned (left hot for the next opener) and the error
  // raised.
  void Rollback();
  // Leaves the journal on disk, hot, and stops using it.
  void Abandon();

  // A journal left at `path`: rolls it back over `files` when hot, removes it
  // when stale. Busy: its writer still holds it. Refused: it names a master
  // the engine never makes, or a file that is no master; it stays untouched.
  static TRecovery Recover(const std::string& path, const TFiles& files);
  // The master journal a journal file names ("" when none or unreadable).
  static std::string MasterOf(const std::string& path);

 private:
  struct THeader {
    uint32_t Nonce = 0;
    uint32_t Writer = 0;  // the writer's process
    std::string Master;
    bool Present[3] = {false, false, false};
    int64_t OriginalSize[3] = {0, 0, 0};
    uint64_t Device[3] = {0, 0, 0};
    uint64_t Inode[3] = {0, 0, 0};
    int64_t Size = 0;  // bytes of the header on disk
  };
  int FileIndex(const TOstrakTableFileBase& file) const;
  // Appends one record of the original bytes of [offset, offset + count) of
  // `target` to the pending records (none when the file ends before).
  void ReadRecord(int file, TOstrakTableFileBase& target, int64_t offset, int64_t count);
  void ClearPending();
  void AddRecord(int file, int64_t offset, const uint8_t* bytes, size_t count);
  // A record of a cached unit's disk image: its head goes into the pending
  // records, its bytes stay where they are until WritePending.
  void AddKnownRecord(int file, int64_t offset, const uint8_t* image, size_t count);
  // The pending records as pieces, the known units' bytes in their places.
  std::vector<TOstrakJournalFile::TPiece> PendingPieces() const;
  // Copies the known units' bytes into the pending records, in their places.
  void CopyKnownBytes();
  void ProtectRange(int file, int64_t offset, int64_t count);
  void ProtectRun(int file, int64_t offset, int64_t unitSize, int32_t count);
  // Writes the head of the record at `at` of the pending records whose
  // `count` original bytes are `bytes`.
  void FillHead(size_t at, int file, int64_t offset, const uint8_t* bytes, size_t count);
  static void Merge(std::map<int64_t, int64_t>& kept, int64_t from, int64_t to);
  [[noreturn]] void Fail();
  static std::vector<uint8_t> EncodeHeader(const THeader& header);
  static bool ReadHeader(const TOstrakJournalFile& file, THeader& header);
  // Puts the original bytes back over the files and cuts them to their
  // original sizes; syncs them.
  static void Apply(const TOstrakJournalFile& file, const THeader& header, const TFiles& files);

  std::string path_;
  // path_ in the system's text.
  std::string systemPath_;
  TFiles files_;
  TOstrakJournalFile file_;
  THeader header_;
  // The CRC of header_.Nonce, the start of every record's CRC.
  uint32_t nonceCrc_ = 0;
  bool sync_ = false;
  bool synced_ = false;  // the folder was synced after the file was made
  // Grows without zeroing: every byte added is read from a file or written
  // at once.
  template <typename T>
  struct TUninitialized : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = TUninitialized<U>;
    };
    TUninitialized() = default;
    template <typename U>
    TUninitialized(const TUninitialized<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
  };
  std::vector<uint8_t, TUninitialized<uint8_t>> pending_;
  // The original bytes of known units, each to be written after the first
  // At bytes of pending_ (in the order added).
  struct TKnownBytes {
    size_t At;
    const uint8_t* Bytes;
    size_t Count;
  };
  std::vector<TKnownBytes> known_;
  // Per file, the kept ranges: start -> end, disjoint and merged.
  std::array<std::map<int64_t, int64_t>, 3> kept_;
};

}  // namespace ostrak
