// The copies a change unit keeps and puts back. See ChangeUnit.h.
#include "dbengine/core/ChangeUnit.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <typeinfo>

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
    files_.push_back({f, f->CacheGeneration, f->GetBufferCount(), false});
  }
  active_ = true;
}

void TOstrakChangeUnit::Keep(TOstrakBuffer& buffer) {
  buffer.UnitSerial = serial_;
  for (const TFile& f : files_) {
    if (f.File == buffer.Owner && buffer.Number > f.Units) return;
  }
  const TKey key{buffer.Owner, buffer.Number};
  const auto at = std::lower_bound(images_.begin(), images_.end(), key,
                                   [](const auto& image, const TKey& k) { return image.first < k; });
  // A buffer the cache evicted and read again comes back unstamped: its
  // first copy stays the one from before the unit.
  if (at != images_.end() && at->first == key) return;
  std::unique_ptr<TOstrakBuffer> image = ImageFor(buffer);
  image->SetSize(buffer.Size);
  image->Assign(buffer);
  image->Dirty = buffer.Dirty;
  images_.emplace(at, key, std::move(image));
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
  active_ = false;
}

}  // namespace ostrak
