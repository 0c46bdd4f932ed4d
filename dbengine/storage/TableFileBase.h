// TOstrakTableFileBase: what the data, index and BLOB files share on top of
// the engine's buffered file: their table owner, the byte seam their headers
// and definitions go through, the raising of engine errors with the table's
// names, positioned transfers, the cut after the header, the open-time
// version and signature check, the reading, marking, rereading and writing of
// their headers, and their free-list heads.
//
// Rules kept here:
// - Every error carries the table name and the database name.
// - A short read raises 9217 and a failed write 9218; nothing reads or writes
//   outside the requested range.
// - By default the seam is the file itself (the shared engine file of its
//   name, whose cache serves the units); a caller may put the file over
//   another seam (bare images in tests and fuzzing), in which case the engine
//   file stays closed and units go through ReadRecord/ReadPage/ReadBlock.
// - The version and signature check runs before anything else of a header is
//   trusted: version 6 with the current or the default signature's digest.
// - A header read again from its file counts no more units than the file
//   holds, or it is refused with 8961 and the one in memory stays (the owner
//   checks the header of the open with CheckStoredUnits once a journal left
//   is undone; an owner that mends counts itself takes them as they are).
//   The file may hold more: units reach the disk before the header that
//   counts them, and a spill or a flush cut short leaves them past its end.
// - Every write of the engine file's bytes (units, definitions, header, a
//   cut) is announced to the owner first; the Raw transfers bypass it and
//   leave the file's position where it was.
// - A header's change counter moves on (2147483647 to 1) with every change
//   marked or written; a written header's working flag is cleared, and a
//   header image enciphered for the disk is a copy: the one in memory stays
//   clear text.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/storage/TableFileOwner.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

// A stamp for definitions held in memory: each load or change of a file's
// field or index definitions takes a new one, unique in the process, so a
// cursor that keeps what it derived from them can tell they are still the
// ones it saw by the stamp alone.
inline uint64_t NewDefinitionsStamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

class TOstrakTableFileBase : public TOstrakBufferedFile {
 public:
  // `io` null: the file's own engine file.
  TOstrakTableFileBase(TOstrakTableFilesOwner& owner, TOstrakFileIO* io);
  ~TOstrakTableFileBase() override = default;

  // Slot 0: the table's name as error context.
  void GetFileName(std::string& name) override { name = TableName(); }
  std::string TableName() const;
  std::string DatabaseName() const;
  TOstrakTableFilesOwner& TableOwner() const { return *tableOwner_; }
  TOstrakFileIO* IO() const { return io_; }
  // Whether the units go through the engine file's cache.
  bool OnEngineFile() const { return io_ == &selfIO_; }

  [[noreturn]] void Raise(uint16_t code, const std::string& field = {}, const std::string& index = {}) const;

  // Bytes of one unit on disk, the offset of unit 1 and the unit count.
  virtual uint32_t UnitSize() const = 0;
  virtual int64_t UnitsOffset() const = 0;
  virtual uint32_t StoredUnitCount() const = 0;
  int64_t GetDataOffset() override { return UnitsOffset(); }
  int32_t GetBufferSize() override { return static_cast<int32_t>(UnitSize()); }
  int32_t GetBufferCount() override { return static_cast<int32_t>(StoredUnitCount()); }
  int64_t GetFileSizeChecked() const;
  // Raises 8961 when the header in memory counts more units than the file
  // holds (unless the owner takes counts as they are).
  void CheckStoredUnits() const { CheckUnitsFit(StoredUnitCount(), UnitsOffset(), UnitSize()); }
  // Slot 34, over the seam.
  void TruncateToHeader() override;
  // The header image in memory (clear text), which a change unit keeps and
  // puts back.
  virtual TOstrakHeaderBase& HeaderImage() = 0;

  // Slot 14: the owner hears of the write first.
  void Write(const void* buffer, int32_t count) override;
  void WriteAt(int64_t offset, const void* buffer, int32_t count) override;
  // Transfers of the engine file that bypass the owner (a journal's reads of
  // the bytes a write replaces, and its restore). Failures raise 9217/9218.
  int32_t RawReadAt(int64_t offset, void* buffer, int32_t count);
  void RawWriteAt(int64_t offset, const void* buffer, int32_t count);
  void RawTruncate(int64_t size);
  void RawSync();
  int64_t RawSize();
  // Device and inode of the file on disk, taken when it was opened or
  // created, for its table's journal; both 0 in memory and for a temporary
  // table, which never journals.
  uint64_t DeviceId = 0;
  uint64_t InodeId = 0;

 protected:
  // Opens or creates the engine file when it is the seam.
  void OpenBase();
  void CreateBase();
  // Reads exactly `count` bytes or raises 9217.
  void ReadExact(int64_t offset, void* buffer, int32_t count) const;
  void WriteExact(int64_t offset, const void* buffer, int32_t count) const;
  void FlushIfForced() const;
  // Cuts the file at `size` (repair of a partial unit).
  void CutFile(int64_t size);
  // Raises 12035 / 12036 unless the header is version 6 with a known digest.
  void CheckVersionAndSignature(const TOstrakHeaderBase& header) const;

 public:
  // The same check of a header read without an open table file (the data
  // header of a closed table); the errors name `database` and `table`.
  static void CheckVersionAndSignature(const TOstrakHeaderBase& header, const std::string& database,
                                       const std::string& table);

 protected:
  // Whole units of `unitSize` bytes the file holds from `unitsOffset` on.
  int64_t UnitsHeld(int64_t unitsOffset, uint32_t unitSize) const;
  // Raises 8961 when `units` units of `unitSize` bytes from `unitsOffset` on
  // do not fit in the file as it is now, unless the owner takes counts as
  // they are. The next append would write at the counted end: a sparse file
  // on disk, an allocation of that size in memory.
  void CheckUnitsFit(uint32_t units, int64_t unitsOffset, uint32_t unitSize) const;

  // The header steps the data, index and BLOB files share; `Header` is the
  // file's own header type (its working flag lies at its own offset).
  // One more change: the counter moves on, the working flag is set and the
  // table counts as changed.
  template <class Header>
  void MarkChanged(Header& header) {
    header.SetChangeCount(NextChangeCount(header));
    header.SetChanged(1);
    TableOwner().SetChanged(true);
  }
  // Reads the header image into `header`: deciphered when `encrypted`, then
  // `check`ed (a check that raises leaves `header` as it was), with its
  // working flag cleared.
  template <class Header, class Check>
  void ReadHeaderImage(Header& header, bool encrypted, Check&& check) {
    Header image;
    ReadExact(0, image.Bytes.data(), kTableHeaderSize);
    if (encrypted) TableOwner().DecryptBuffer(image.Bytes.data(), kTableHeaderSize);
    check(image);
    image.SetChanged(0);
    header = image;
  }
  // Rereads the file's header (into `header`); whether its counter moved.
  template <class Header>
  bool RereadChanged(const Header& header) {
    const uint32_t before = header.ChangeCount();
    ReadHeader();
    return header.ChangeCount() != before;
  }
  // The unit a new one takes: the free list's head, else the next unit.
  static uint32_t NextFreeUnit(const TOstrakHeaderBase& header) {
    return header.FreeHead() != 0 ? header.FreeHead() : header.NextUnit();
  }
  // Moves the free list's head; the header changes only when the head moves.
  template <class Header>
  static void MoveFreeHead(Header& header, uint32_t unit) {
    if (header.FreeHead() != unit) {
      header.SetFreeHead(unit);
      header.SetChanged(1);
    }
  }
  // Whether a free-list link fits the file: only 0 before the first unit,
  // else at most the stored unit count.
  bool FreeLinkFits(const TOstrakHeaderBase& header, uint32_t unit) const {
    if (header.NextUnit() <= 1) return unit == 0;
    return unit <= StoredUnitCount();
  }
  // Writes `header` when forced or changed: the counter moves on, `stamp`
  // adds what the file records with each write, and the image goes out
  // enciphered when `encrypted`. Whether it wrote. With `combined`, the
  // header's image takes its first kTableHeaderSize bytes and all
  // `combinedSize` bytes go out in one write (what follows the header).
  template <class Header, class Stamp>
  bool WriteChangedHeader(Header& header, bool force, bool encrypted, Stamp&& stamp, uint8_t* combined = nullptr,
                          int32_t combinedSize = 0) {
    if (!force && !header.Changed()) return false;
    header.SetChangeCount(NextChangeCount(header));
    stamp(header);
    Header image = header;
    if (encrypted) TableOwner().EncryptBuffer(image.Bytes.data(), kTableHeaderSize);
    if (combined != nullptr) {
      std::memcpy(combined, image.Bytes.data(), kTableHeaderSize);
      WriteExact(0, combined, combinedSize);
    } else {
      WriteExact(0, image.Bytes.data(), kTableHeaderSize);
    }
    TableOwner().SetChanged(true);
    header.SetChanged(0);
    return true;
  }

 private:
  static uint32_t NextChangeCount(const TOstrakHeaderBase& header) {
    return static_cast<uint32_t>(IncrementChangeCount(static_cast<int32_t>(header.ChangeCount())));
  }

  void TakeIdentity();

  TOstrakTableFilesOwner* tableOwner_;
  TOstrakEngineFileIO selfIO_;
  TOstrakFileIO* io_;
  bool bypassOwner_ = false;
};

}  // namespace ostrak
