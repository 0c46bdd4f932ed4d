// The copies a change unit keeps and puts back. See ChangeUnit.h.
#include "dbengine/core/ChangeUnit.h"

#include <atomic>

#include "dbengine/core/BufferedFile.h"

namespace ostrak {

namespace {

// Serials are unique in the process, so that a buffer stamped by one opening
// never passes for kept in another.
std::atomic<uint64_t> nextSerial{1};

}  // namespace

TOstrakChangeUnit::~TOstrakChangeUnit() { End(); }

void TOstrakChangeUnit::Begin(const std::vector<TOstrakBufferedFile*>& files) {
  End();
  serial_ = nextSerial.fetch_add(1);
  for (TOstrakBufferedFile* f : files) {
    if (f == nullptr) continue;
    f->ChangeUnit = this;
    files_.emplace_back(f, f->CacheGeneration);
  }
  active_ = true;
}

void TOstrakChangeUnit::Keep(TOstrakBuffer& buffer) {
  buffer.UnitSerial = serial_;
  const TKey key{buffer.Owner, buffer.Number};
  // A buffer the cache evicted and read again comes back unstamped: its
  // first copy stays the one from before the unit.
  if (images_.count(key) != 0) return;
  std::unique_ptr<TOstrakBuffer> image(buffer.Owner->NewBuffer());
  image->SetSize(buffer.Size);
  image->Assign(buffer);
  image->Dirty = buffer.Dirty;
  images_.emplace(key, std::move(image));
}

bool TOstrakChangeUnit::Kept(const TOstrakBufferedFile& file) const {
  for (const auto& [f, generation] : files_)
    if (f == &file) return generation == file.CacheGeneration;
  return false;
}

bool TOstrakChangeUnit::Restore(TOstrakBufferedFile& file) {
  if (!active_ || !Kept(file)) return false;
  const int32_t count = file.GetBufferCount();
  // Putting a copy back is no change of its own.
  active_ = false;
  for (auto& [key, image] : images_) {
    if (key.first != &file || key.second > count) continue;
    TOstrakBuffer* b = file.CachedBuffer(key.second);
    if (b == nullptr) b = file.AdoptBuffer(key.second);
    b->SetSize(image->Size);
    b->Assign(*image);
    b->UnitSerial = 0;
    // Marked changed whatever it was: a failed flush may have written part
    // of the change, and the next flush writes this state over it.
    file.Requeue(b);
  }
  file.DropUnitsAbove(count);
  active_ = true;
  return true;
}

void TOstrakChangeUnit::End() {
  for (const auto& [f, generation] : files_)
    if (f->ChangeUnit == this) f->ChangeUnit = nullptr;
  files_.clear();
  images_.clear();
  active_ = false;
}

}  // namespace ostrak
