// TOstrakChangeUnit: the cached units one change of a table keeps, so that a
// change that fails part-way can be put back as if it never ran.
//
// What it keeps and which rules hold:
// - Begin attaches the unit to the buffered files it covers (their
//   ChangeUnit) and notes each file's cache generation; End detaches it.
// - The first time a cached buffer of an attached file is changed while the
//   unit is open (TOstrakBuffer::BeforeChange), a copy of it is kept: its
//   number, its whole state (bytes, and what a page or block keeps beside
//   them) and its dirty flag. Later changes of the same unit keep nothing, so
//   the copy is always the state from before the unit.
// - The unit notes which of its files a flush wrote to while it was open.
// - Restore puts every copy of a file back into that file's cache (also when
//   the cache evicted the buffer meanwhile). When the disk may hold what the
//   change wrote (the caller says so), every copy is marked changed, so that
//   the next flush writes it over whatever a failed flush left; otherwise a
//   copy is as changed as it was before the unit, and one that was clean
//   stays clean (the disk holds it). Then it drops the cached units numbered
//   past the file's unit count, which the caller has put back first (units
//   the change appended).
// - A change that only overwrites bytes in place (a key count on the way
//   down a tree) may keep just those bytes (KeepBytes): the unit keeps them
//   in the order taken, with the buffer's dirty flag from before its first
//   such change. A change that also moves the buffer's end (an entry taken
//   out of a page shifts the entries after it down) keeps the bytes from
//   where it starts to the end, with the buffer's size and its shape state
//   (TOstrakBuffer::ShapeState) from before it (KeepTail). Restore puts them
//   back in the reverse order into the cached buffer. Once the buffer needs
//   its whole copy (a change of another kind, or the cache lets it go or
//   decodes over it), the copy is taken and its kept bytes put back into
//   the copy, so the copy is again the state from before the unit and the
//   bytes are forgotten.
// - Units numbered past a file's unit count at Begin are stamped but not
//   copied: Restore drops them, so a copy would never be put back (an
//   append keeps no copy of the record or page it adds).
// - End keeps up to kSpareImages copies for the next openings, so that a
//   run of small changes does not allocate its copies anew each time. A
//   spare serves only a buffer of its own kind and takes that buffer's file
//   before it is used: nothing of the file it served before is read again.
// - A file whose cache was dropped while the unit was open (its generation
//   moved) is not restored: the table re-reads it from disk instead.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ostrak {

class TOstrakBuffer;
class TOstrakBufferedFile;

class TOstrakChangeUnit {
 public:
  TOstrakChangeUnit() = default;
  ~TOstrakChangeUnit();
  TOstrakChangeUnit(const TOstrakChangeUnit&) = delete;
  TOstrakChangeUnit& operator=(const TOstrakChangeUnit&) = delete;

  void Begin(const std::vector<TOstrakBufferedFile*>& files);
  bool Active() const { return active_; }
  // The serial of this opening: a buffer stamped with it is kept already.
  uint64_t Serial() const { return serial_; }
  // Called by a buffer's first change in this opening.
  void Keep(TOstrakBuffer& buffer);
  // Called before a change that overwrites `count` bytes of the buffer's
  // data at `offset` and nothing else of its state (see
  // TOstrakBuffer::BeforeChangeBytes).
  void KeepBytes(TOstrakBuffer& buffer, size_t offset, size_t count);
  // Called before a change that rewrites the buffer's data from `offset` to
  // its end, may change its size and shape state, and nothing else (see
  // TOstrakBuffer::BeforeChangeTail).
  void KeepTail(TOstrakBuffer& buffer, size_t offset);
  // Called before a change that takes `removed` bytes out at `offset`,
  // overwrites at most `touched` bytes from `offset` on after that, and may
  // change the shape state (see TOstrakBuffer::BeforeChangeCut).
  void KeepCut(TOstrakBuffer& buffer, size_t offset, size_t removed, size_t touched);
  // Called before a change that opens `inserted` bytes at `offset`, writes
  // only into them, and may change the shape state (see
  // TOstrakBuffer::BeforeChangeGap).
  void KeepGap(TOstrakBuffer& buffer, size_t offset, size_t inserted);
  // Called by a flush that wrote units of `file`.
  void Written(const TOstrakBufferedFile& file);
  bool WrittenTo(const TOstrakBufferedFile& file) const;
  // Whether the unit covers `file` and its cache was not dropped meanwhile.
  bool Kept(const TOstrakBufferedFile& file) const;
  // Puts `file`'s copies back and drops its units past its unit count; false
  // (nothing done) when the file's cache was dropped meanwhile.
  bool Restore(TOstrakBufferedFile& file, bool diskMayHoldChanges);
  // Detaches the unit from its files and forgets the copies.
  void End();
  // Buffers kept so far as whole copies, and byte ranges kept (tests and
  // statistics).
  size_t KeptCount() const { return images_.size(); }
  size_t KeptByteRanges() const { return patches_.size(); }

 private:
  using TKey = std::pair<TOstrakBufferedFile*, int32_t>;
  bool active_ = false;
  uint64_t serial_ = 0;
  struct TFile {
    TOstrakBufferedFile* File;
    uint64_t Generation;
    int32_t Units;  // the file's unit count at Begin
    bool Written;
  };
  std::vector<TFile> files_;
  // Sorted by key; a change keeps a handful, and the list keeps its room
  // from one opening to the next.
  std::vector<std::pair<TKey, std::unique_ptr<TOstrakBuffer>>> images_;
  // Bytes kept by KeepBytes, in the order taken. Up to kInlineBytes of them
  // (a node's key count) lie in the patch itself (Inline), more in
  // patchBytes_ from Bytes on; Previous the position + 1 of the buffer's previous
  // range (0: this is its first, whose Dirty is the buffer's flag before
  // the unit); Depth the ranges of the buffer up to this one. A range of a
  // buffer whose whole copy was taken since is Forgotten. A tail (KeepTail)
  // also has the buffer's Size and Shape from before it; a cut (KeepCut)
  // is a tail whose Removed bytes at Offset were taken out: its undo shifts
  // the bytes after Offset up again before it puts the kept ones back.
  struct TPatch {
    TKey Key;
    uint32_t Offset;
    uint32_t Count;
    union {
      size_t Bytes;
      uint8_t Inline[sizeof(size_t)];
    };
    uint32_t Previous;
    uint32_t Depth;
    bool Dirty;
    bool Forgotten;
    bool Tail;
    int32_t Size;
    uint64_t Shape;
    uint32_t Removed;
    // Bytes a gap opened at Offset: the bytes after them shift back down.
    uint32_t Inserted;
  };
  std::vector<TPatch> patches_;
  std::vector<uint8_t> patchBytes_;
  static constexpr size_t kInlineBytes = sizeof(size_t);
  const uint8_t* PatchData(const TPatch& p) const {
    return p.Count <= kInlineBytes ? p.Inline : patchBytes_.data() + p.Bytes;
  }
  // A buffer changed in place this often keeps its whole copy instead (an
  // index build passes the same nodes for every key).
  static constexpr uint32_t kMaxPatchesPerBuffer = 16;
  void KeepRange(TOstrakBuffer& buffer, size_t offset, size_t count, bool tail, size_t removed = 0,
                 size_t inserted = 0);
  // The buffer is a unit numbered past its file's unit count at Begin.
  bool AddedInUnit(const TOstrakBuffer& buffer) const;
  // Where the whole copy of `key` is or would go in images_.
  std::vector<std::pair<TKey, std::unique_ptr<TOstrakBuffer>>>::iterator ImageSlot(const TKey& key);
  // Puts the ranges of the chain ending at `last` (a position + 1) back
  // into `into` (the buffer or its copy), newest first, and forgets them;
  // the buffer's dirty flag from before the unit.
  bool UndoPatches(uint32_t last, TOstrakBuffer& into);
  static constexpr size_t kSpareImages = 32;
  std::vector<std::unique_ptr<TOstrakBuffer>> spares_;
  std::unique_ptr<TOstrakBuffer> ImageFor(TOstrakBuffer& buffer);
};

}  // namespace ostrak
