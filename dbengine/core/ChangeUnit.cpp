// The copies a change unit keeps and puts back. See ChangeUnit.h.
#include "dbengine/core/ChangeUnit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <typeinfo>

#include "dbengine/core/BufferedFile.h"

namespace ostrak {

namespace {

// Serials are unique in the process, so that a buffer stamped by one opening
// never passes for kept in another.
std::atomic<uint64_t> nextSerial{1};

// The unit's bookkeeping of a buffer broke: the file's corruption error.
[[noreturn]] void Corrupt(TOstrakBufferedFile& file) {
  file.RaiseCorrupt();
  std::abort();
}

[[noreturn]] void Corrupt(TOstrakBuffer& buffer) { Corrupt(*buffer.Owner); }

}  // namespace

TOstrakChangeUnit::~TOstrakChangeUnit() { End(); }

void TOstrakChangeUnit::Begin(const std::vector<TOstrakBufferedFile*>& files) {
  End();
  serial_ = nextSerial.fetch_add(1);
  for (TOstrakBufferedFile* f : files) {
    if (f == nullptr) continue;
    f->ChangeUnit = this;
    files_.push_back({f, f->CacheGeneration, f->GetBufferCount(), false});
  }
  active_ = true;
}

void TOstrakChangeUnit::Keep(TOstrakBuffer& buffer) {
  const uint32_t patched = buffer.PatchSerial == serial_ ? buffer.PatchLast : 0;
  buffer.UnitSerial = serial_;
  buffer.PatchSerial = 0;
  // KeepBytes leaves alone what Keep would not copy, so a buffer with kept
  // bytes always gets its copy here.
  if (AddedInUnit(buffer)) {
    if (patched != 0) Corrupt(buffer);
    return;
  }
  const TKey key{buffer.Owner, buffer.Number};
  const auto at = ImageSlot(key);
  // A buffer the cache evicted and read again comes back unstamped: its
  // first copy stays the one from before the unit.
  if (at != images_.end() && at->first == key) {
    if (patched != 0) Corrupt(buffer);
    return;
  }
  std::unique_ptr<TOstrakBuffer> image = ImageFor(buffer);
  image->SetSize(buffer.Size);
  image->Assign(buffer);
  image->Dirty = buffer.Dirty;
  // Its bytes changed in place so far go back into the copy.
  if (patched != 0) image->Dirty = UndoPatches(patched, *image);
  images_.emplace(at, key, std::move(image));
}

void TOstrakChangeUnit::KeepBytes(TOstrakBuffer& buffer, size_t offset, size_t count) {
  KeepRange(buffer, offset, count, false);
}

void TOstrakChangeUnit::KeepTail(TOstrakBuffer& buffer, size_t offset) {
  const size_t size = static_cast<size_t>(std::max(buffer.Size, 0));
  if (offset > size) {
    Keep(buffer);
    return;
  }
  KeepRange(buffer, offset, size - offset, true);
}

void TOstrakChangeUnit::KeepCut(TOstrakBuffer& buffer, size_t offset, size_t removed, size_t touched) {
  const size_t size = static_cast<size_t>(std::max(buffer.Size, 0));
  if (removed == 0 || offset > size || removed > size - offset) {
    Keep(buffer);
    return;
  }
  KeepRange(buffer, offset, std::min(removed + touched, size - offset), true, removed);
}

void TOstrakChangeUnit::KeepGap(TOstrakBuffer& buffer, size_t offset, size_t inserted) {
  const size_t size = static_cast<size_t>(std::max(buffer.Size, 0));
  if (inserted == 0 || offset > size) {
    Keep(buffer);
    return;
  }
  KeepRange(buffer, offset, 0, true, 0, inserted);
}

bool TOstrakChangeUnit::AddedInUnit(const TOstrakBuffer& buffer) const {
  for (const TFile& f : files_)
    if (f.File == buffer.Owner && buffer.Number > f.Units) return true;
  return false;
}

std::vector<std::pair<TOstrakChangeUnit::TKey, std::unique_ptr<TOstrakBuffer>>>::iterator
TOstrakChangeUnit::ImageSlot(const TKey& key) {
  return std::lower_bound(images_.begin(), images_.end(), key,
                          [](const auto& image, const TKey& k) { return image.first < k; });
}

void TOstrakChangeUnit::KeepRange(TOstrakBuffer& buffer, size_t offset, size_t count, bool tail,
                                  size_t removed, size_t inserted) {
  if (AddedInUnit(buffer)) {
    buffer.UnitSerial = serial_;
    return;
  }
  const bool first = buffer.PatchSerial != serial_;
  const uint32_t depth = first ? 1 : patches_[buffer.PatchLast - 1].Depth + 1;
  if (offset + count > static_cast<size_t>(std::max(buffer.Size, 0)) || depth > kMaxPatchesPerBuffer) {
    Keep(buffer);
    return;
  }
  const TKey key{buffer.Owner, buffer.Number};
  if (first) {
    // Evicted and read again after its whole copy was taken: that copy
    // stays.
    const auto at = ImageSlot(key);
    if (at != images_.end() && at->first == key) {
      buffer.UnitSerial = serial_;
      return;
    }
  }
  TPatch& p = patches_.emplace_back();
  p.Key = key;
  p.Offset = static_cast<uint32_t>(offset);
  p.Count = static_cast<uint32_t>(count);
  const uint8_t* from = buffer.Data.data() + offset;
  if (count <= kInlineBytes) {
    // A few bytes (a node's key count) stay in the patch: no copy routine
    // and no growth of patchBytes_ for each of them.
    for (size_t i = 0; i < count; ++i) p.Inline[i] = from[i];
  } else {
    p.Bytes = patchBytes_.size();
    patchBytes_.insert(patchBytes_.end(), from, from + count);
  }
  p.Previous = first ? 0 : buffer.PatchLast;
  p.Depth = depth;
  p.Dirty = buffer.Dirty;
  p.Forgotten = false;
  p.Tail = tail;
  p.Size = buffer.Size;
  p.Shape = tail ? buffer.ShapeState() : 0;
  p.Removed = static_cast<uint32_t>(removed);
  p.Inserted = static_cast<uint32_t>(inserted);
  buffer.PatchSerial = serial_;
  buffer.PatchLast = static_cast<uint32_t>(patches_.size());
}

bool TOstrakChangeUnit::UndoPatches(uint32_t last, TOstrakBuffer& into) {
  bool dirty = false;
  for (uint32_t k = last; k != 0;) {
    TPatch& p = patches_[k - 1];
    // A tail's size first: the ranges older than it lie inside that size.
    if (p.Tail) {
      // A gap: the bytes after it go back down to their places, before the
      // size shrinks.
      if (p.Inserted > 0 && p.Size > static_cast<int32_t>(p.Offset))
        std::memmove(into.Data.data() + p.Offset, into.Data.data() + p.Offset + p.Inserted,
                     static_cast<size_t>(p.Size) - p.Offset);
      into.SetSize(p.Size);
      into.SetShapeState(p.Shape);
      // A cut: the bytes after the removed ones go back to their places.
      const size_t after = static_cast<size_t>(p.Size) - p.Offset - p.Removed;
      if (p.Removed > 0 && after > 0)
        std::memmove(into.Data.data() + p.Offset + p.Removed, into.Data.data() + p.Offset, after);
    }
    if (p.Count > 0) std::memcpy(into.Data.data() + p.Offset, PatchData(p), p.Count);
    p.Forgotten = true;
    dirty = p.Dirty;
    k = p.Previous;
  }
  return dirty;
}

std::unique_ptr<TOstrakBuffer> TOstrakChangeUnit::ImageFor(TOstrakBuffer& buffer) {
  for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
    TOstrakBuffer& spare = **it;
    if (typeid(spare) != typeid(buffer)) continue;
    std::unique_ptr<TOstrakBuffer> image = std::move(*it);
    spares_.erase(std::next(it).base());
    // The file it served before may be gone.
    image->Owner = buffer.Owner;
    return image;
  }
  return std::unique_ptr<TOstrakBuffer>(buffer.Owner->NewBuffer());
}

void TOstrakChangeUnit::Written(const TOstrakBufferedFile& file) {
  for (TFile& f : files_)
    if (f.File == &file) f.Written = true;
}

bool TOstrakChangeUnit::WrittenTo(const TOstrakBufferedFile& file) const {
  for (const TFile& f : files_)
    if (f.File == &file) return f.Written;
  return false;
}

bool TOstrakChangeUnit::Kept(const TOstrakBufferedFile& file) const {
  for (const TFile& f : files_)
    if (f.File == &file) return f.Generation == file.CacheGeneration;
  return false;
}

bool TOstrakChangeUnit::Restore(TOstrakBufferedFile& file, bool diskMayHoldChanges) {
  if (!active_ || !Kept(file)) return false;
  const int32_t count = file.GetBufferCount();
  // Putting a copy back is no change of its own.
  active_ = false;
  // Bytes kept of buffers changed only in place first: such a buffer stayed
  // cached (one that left had its whole copy taken first), and the copies
  // put back below may take a clean buffer's place.
  for (size_t k = patches_.size(); k-- > 0;) {
    const TPatch& p = patches_[k];
    if (p.Forgotten || p.Key.first != &file || p.Key.second > count) continue;
    TOstrakBuffer* b = file.CachedBuffer(p.Key.second);
    if (b == nullptr || b->PatchSerial != serial_ || b->PatchLast != k + 1) Corrupt(file);
    b->UnitSerial = 0;
    b->PatchSerial = 0;
    const bool changed = UndoPatches(static_cast<uint32_t>(k + 1), *b) || diskMayHoldChanges;
    if (changed)
      file.Requeue(b);
    else
      file.Unqueue(b);
  }
  for (auto& [key, image] : images_) {
    if (key.first != &file || key.second > count) continue;
    const bool changed = image->Dirty || diskMayHoldChanges;
    TOstrakBuffer* b = file.CachedBuffer(key.second);
    // A clean unit the cache let go of is on disk as it was.
    if (b == nullptr && !changed) continue;
    if (b == nullptr) b = file.AdoptBuffer(key.second);
    b->SetSize(image->Size);
    b->Assign(*image);
    b->UnitSerial = 0;
    if (changed)
      file.Requeue(b);
    else
      file.Unqueue(b);
  }
  file.DropUnitsAbove(count);
  active_ = true;
  return true;
}

void TOstrakChangeUnit::End() {
  for (const TFile& f : files_)
    if (f.File->ChangeUnit == this) f.File->ChangeUnit = nullptr;
  files_.clear();
  for (auto& [key, image] : images_) {
    if (spares_.size() >= kSpareImages) break;
    spares_.push_back(std::move(image));
  }
  images_.clear();
  patches_.clear();
  patchBytes_.clear();
  active_ = false;
}

}  // namespace ostrak
