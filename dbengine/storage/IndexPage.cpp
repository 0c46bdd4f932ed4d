// Index pages and key compression. See IndexPage.h.
#include "dbengine/storage/IndexPage.h"

#include <algorithm>
#include <cstring>

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/storage/IndexFile.h"

namespace ostrak {

namespace {

constexpr uint32_t kPtrOffset = 0;  // relative to the key's end
constexpr uint32_t kCntOffset = 4;
constexpr uint32_t kDupOffset = 8;
constexpr uint32_t kTrailOffset = 9;

// Copies one fixed-size entry image of `n` bytes. Entries of 8 to 32 bytes
// (the common keys) move as two overlapping blocks of a fixed size, which the
// compiler turns into register moves where a memcpy of a run-time size would
// be a library call per entry.
inline void CopyEntryBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

TOstrakPage::TOstrakPage(TOstrakIndexFile& file) : TOstrakBuffer(&file), owner_(&file) { Resize(0); }

void TOstrakPage::Resize(size_t n) {
  const size_t old = DataSize();
  if (n == 0) {
    Size = 0;
    return;
  }
  SetSize(static_cast<int32_t>(n));
  if (n > old) std::memset(Data.data() + old, 0, n - old);
}

void TOstrakPage::Bind(uint16_t keySize, bool unique, uint8_t compression, bool noKeyStats) {
  BeforeChange();
  keySize_ = keySize;
  unique_ = unique;
  compression_ = compression;
  noKeyStats_ = noKeyStats;
}

void TOstrakPage::Clear(uint8_t slot) {
  BeforeChange();
  // The allocation is not zeroed: entries come into view through Resize,
  // which zeroes them, or are written whole by a read.
  Resize(0);
  type_ = 0;
  count_ = 0;
  prev_ = next_ = 0;
  used_ = 0;
  Dirty = Queued = WrittenDuringRun = false;
  if (slot < kIndexSlotCount) {
    const TOstrakIndexDesc& d = owner_->GetIndexDef(slot);
    Bind(d.KeySize(), d.Unique() != 0, d.Compression(), d.NoKeyStats() != 0);
  } else {
    Bind(0, false, 0, false);
  }
}

void TOstrakPage::Assign(const TOstrakBuffer& source) {
  const auto* page = dynamic_cast<const TOstrakPage*>(&source);
  if (page == nullptr) {
    TOstrakBuffer::Assign(source);
    return;
  }
  const TOstrakPage& other = *page;
  Resize(other.DataSize());
  if (other.DataSize() > 0) std::memcpy(Data.data(), other.Data.data(), other.DataSize());
  Dirty = other.Dirty;
  Number = other.Number;
  type_ = other.type_;
  count_ = other.count_;
  prev_ = other.prev_;
  next_ = other.next_;
  used_ = other.used_;
  Bind(other.keySize_, other.unique_, other.compression_, other.noKeyStats_);
}

uint64_t TOstrakPage::ShapeState() const {
  return static_cast<uint64_t>(count_) | (static_cast<uint64_t>(static_cast<uint32_t>(used_)) << 16);
}

void TOstrakPage::SetShapeState(uint64_t state) {
  count_ = static_cast<uint16_t>(state & 0xFFFF);
  used_ = static_cast<int32_t>(static_cast<uint32_t>(state >> 16));
}

void TOstrakPage::ReadFrom(const uint8_t* source) {
  if (UseCount > 0 || Dirty || WrittenDuringRun) {
    WrittenDuringRun = false;
    return;
  }
  const uint32_t p = owner_->GetPageSize();
  // Only an encrypted image needs a copy to decrypt in; a plain one is read
  // where it lies.
  std::vector<uint8_t> copy;
  const uint8_t* image = source;
  if (owner_->PagesEncrypted()) {
    copy.assign(source, source + p);
    owner_->DecryptUnit(copy.data(), static_cast<int32_t>(p));
    image = copy.data();
  }
  type_ = image[0];
  count_ = GetLE16(image + 1);
  prev_ = GetLE32(image + 3);
  next_ = GetLE32(image + 7);
  used_ = GetLE16(image + 11);
  Decompress(image + kPageHeaderSize);
  Dirty = false;
}

void TOstrakPage::WriteTo(uint8_t* image) {
  const uint32_t p = owner_->GetPageSize();
  image[0] = type_;
  SetLE16(image + 1, count_);
  SetLE32(image + 3, prev_);
  SetLE32(image + 7, next_);
  SetLE16(image + 11, CompressedLeaf() ? GetUsedBytes() : 0);
  Compress(image + kPageHeaderSize);
  if (owner_->PagesEncrypted()) owner_->EncryptUnit(image, static_cast<int32_t>(p));
  Dirty = false;
  Queued = false;
}

void TOstrakPage::SetPageType(uint8_t type) {
  if (type_ != type) {
    BeforeChange();
    type_ = type;
    MarkChanged();
  }
}

void TOstrakPage::SetEntryCount(uint16_t count) {
  if (count_ != count) {
    BeforeChange();
    count_ = count;
    Resize(static_cast<size_t>(count) * Stride());
    MarkChanged();
  }
}

void TOstrakPage::SetPrevPage(uint32_t page) {
  if (prev_ != page) {
    BeforeChange();
    prev_ = page;
    MarkChanged();
  }
}

void TOstrakPage::SetNextPage(uint32_t page) {
  if (next_ != page) {
    BeforeChange();
    next_ = page;
    MarkChanged();
  }
}

void TOstrakPage::ResizeToPage() {
  BeforeChange();
  Resize(static_cast<size_t>(std::max(Usable(), 0)));
}

uint8_t* TOstrakPage::GetEntryKey(uint32_t n) { return Entry(n); }
const uint8_t* TOstrakPage::GetEntryKey(uint32_t n) const { return Entry(n); }

void TOstrakPage::SetEntryKey(const uint8_t* key, uint32_t n) {
  // A separator taking a new first key below it: a change unit keeps the
  // key's bytes, not the page.
  BeforeChangeBytes(static_cast<size_t>(Entry(n) - Data.data()), keySize_);
  std::memcpy(Entry(n), key, keySize_);
  MarkChanged();
}

uint32_t TOstrakPage::GetEntryPointer(uint32_t n) const {
  if (count_ == 0) return 0;
  return GetLE32(Entry(n) + keySize_ + kPtrOffset);
}

void TOstrakPage::SetEntryPointer(uint32_t n, uint32_t value) {
  if (count_ == 0) return;
  BeforeChangeBytes(static_cast<size_t>(Entry(n) - Data.data()) + keySize_ + kPtrOffset, 4);
  SetLE32(Entry(n) + keySize_ + kPtrOffset, value);
  MarkChanged();
}

void TOstrakPage::InsertEntry(const uint8_t* key, uint32_t& position) {
  // Nothing before the new entry moves and the entries after it only shift
  // up: a change unit keeps the size and the count and shifts them back on
  // undo, no bytes and not the page.
  BeforeChangeGap(static_cast<size_t>(position) * Stride(), Stride());
  const size_t stride = Stride();
  ++count_;
  Resize(static_cast<size_t>(count_) * stride);
  uint8_t* at = Data.data() + static_cast<size_t>(position) * stride;
  const size_t tail = static_cast<size_t>(count_ - 1 - position) * stride;
  std::memmove(at + stride, at, tail);
  std::memcpy(at, key, keySize_);
  ++position;
  MarkChanged();
}

uint32_t TOstrakPage::PutLeafEntry(const uint8_t* key, uint32_t position, uint32_t pointer) {
  // Every key a result row or an insert adds lands here.
  if (!CompressedLeaf() || compression_ > 3 || position > count_) return 0;
  BeforeChange();
  const size_t stride = Stride();
  ++count_;
  // Resize, written out: the bytes that come into view are zero.
  const size_t old = DataSize(), size = static_cast<size_t>(count_) * stride;
  if (size > Data.size()) Data.resize(size, 0);
  Size = static_cast<int32_t>(size);
  if (size > old) std::memset(Data.data() + old, 0, size - old);
  uint8_t* at = Data.data() + static_cast<size_t>(position) * stride;
  const size_t tail = static_cast<size_t>(count_ - 1 - position) * stride;
  if (tail != 0) std::memmove(at + stride, at, tail);
  std::memcpy(at, key, keySize_);
  SetLE32(at + keySize_ + kPtrOffset, pointer);
  const uint32_t n = position + 1;
  if (n < count_) {
    UpdateCompression(n, true, false);
    return n;
  }
  // The new last entry (keys appended in order): UpdateCompression's
  // insert at the end, its own bytes from its predecessor.
  const uint8_t d = compression_ == 2 || n == 1 ? 0 : static_cast<uint8_t>(CommonPrefixLength(at - stride, at, keySize_));
  at[keySize_ + kDupOffset] = d;
  if (compression_ != 1) at[keySize_ + kTrailOffset] = CountEntryTrail(n, d);
  used_ += EntrySize(n);
  MarkChanged();
  return n;
}

void TOstrakPage::DeleteEntry(uint32_t& position) {
  BeforeChange();
  CutEntry(position);
}

void TOstrakPage::RemoveEntry(uint32_t& position) {
  if (position < 1 || position > count_) owner_->RaiseCorrupt();
  // Every key delete takes an entry out of a leaf: the entries after it
  // shift down and the next one's dup and trail may change, nothing before
  // it. Keeping the entry and the next one costs less than the whole tail.
  // The cut's undo shifts back only what the cut moved: the page holds its
  // entries and nothing past them.
  const size_t from = static_cast<size_t>(position - 1) * Stride();
  if (DataSize() == static_cast<size_t>(count_) * Stride())
    BeforeChangeCut(from, Stride(), Stride());
  else
    BeforeChangeTail(from);
  UpdateCompression(position, false, false);
  CutEntry(position);
}

void TOstrakPage::CutEntry(uint32_t& position) {
  const size_t stride = Stride();
  uint8_t* at = Entry(position);
  const size_t tail = static_cast<size_t>(count_ - position) * stride;
  std::memmove(at, at + stride, tail);
  --count_;
  Resize(static_cast<size_t>(count_) * stride);
  position = std::min<uint32_t>(position, count_);
  MarkChanged();
}

uint32_t TOstrakPage::GetEntryKeyCount(uint32_t n) const {
  if (count_ == 0) return 0;
  if (!IsNode()) return 1;
  return GetLE32(Entry(n) + keySize_ + kCntOffset);
}

void TOstrakPage::SetEntryKeyCount(uint32_t n, uint32_t value) {
  if (!IsNode() || noKeyStats_ || count_ == 0) return;
  // Every insert and delete passes the nodes above its leaf: a change unit
  // keeps the four bytes, not the page.
  BeforeChangeBytes(static_cast<size_t>(Entry(n) - Data.data()) + keySize_ + kCntOffset, 4);
  SetLE32(Entry(n) + keySize_ + kCntOffset, value);
  MarkChanged();
}

void TOstrakPage::IncEntryKeyCount(uint32_t n) { SetEntryKeyCount(n, GetEntryKeyCount(n) + 1); }
void TOstrakPage::DecEntryKeyCount(uint32_t n) { SetEntryKeyCount(n, GetEntryKeyCount(n) - 1); }

uint32_t TOstrakPage::GetTotalKeyCount() const {
  if (!IsNode()) return count_;
  uint32_t total = 0;
  for (uint32_t i = 1; i <= count_; ++i) total += GetEntryKeyCount(i);
  return total;
}

uint32_t TOstrakPage::GetKeysBefore(uint32_t n) const {
  if (!IsNode()) return n - 1;
  uint32_t total = 0;
  for (uint32_t i = 1; i < n; ++i) total += GetEntryKeyCount(i);
  return total;
}

uint32_t TOstrakPage::GetMaxEntries() const {
  const int32_t u = std::max(Usable(), 0);
  if (IsNode() && !noKeyStats_) return static_cast<uint32_t>(u) / (keySize_ + 8u);
  return static_cast<uint32_t>(u) / (keySize_ + 4u);
}

// One rule everywhere: a compressed leaf by its bytes, any other page by its
// count.
bool TOstrakPage::IsFull() const {
  if (CompressedLeaf()) return used_ > Usable();
  return count_ > GetMaxEntries();
}

uint8_t TOstrakPage::CommonEntryPrefix(uint32_t a, uint32_t b) const {
  if (a == 0) return 0;
  return static_cast<uint8_t>(CommonPrefixLength(Entry(a), Entry(b), keySize_));
}

uint8_t TOstrakPage::CountEntryTrail(uint32_t n, uint8_t d) const {
  const int32_t k = keySize_;
  if (unique_) {
    const int32_t room = k - d;
    if (room <= 0) return 0;
    return static_cast<uint8_t>(CountTrailingZeroBytes(Entry(n) + k - 1, static_cast<uint16_t>(room)));
  }
  if (k - d < 5) return 0;
  return static_cast<uint8_t>(CountTrailingZeroBytes(Entry(n) + k - 5, static_cast<uint16_t>(k - d - 4)));
}

uint8_t TOstrakPage::GetEntryDup(uint32_t n) const { return Entry(n)[keySize_ + kDupOffset]; }
void TOstrakPage::SetEntryDup(uint32_t n, uint8_t d) {
  BeforeChange();
  Entry(n)[keySize_ + kDupOffset] = d;
}
uint8_t TOstrakPage::GetEntryTrail(uint32_t n) const { return Entry(n)[keySize_ + kTrailOffset]; }
void TOstrakPage::SetEntryTrail(uint32_t n, uint8_t t) {
  BeforeChange();
  Entry(n)[keySize_ + kTrailOffset] = t;
}

int32_t TOstrakPage::EntrySize(uint32_t n) const {
  const int32_t k = keySize_;
  switch (compression_) {
    case 1: return k - GetEntryDup(n) + 5;
    case 2: return k - GetEntryTrail(n) + 5;
    case 3: return k - GetEntryDup(n) - GetEntryTrail(n) + 6;
    default: return 0;
  }
}

void TOstrakPage::CompressEntry(uint32_t n, bool inserted, bool countsOnly) {
  // A page without compression has nothing to keep while its used count
  // stays 0.
  if ((!CompressedLeaf() || compression_ > 3) && used_ == 0) {
    MarkChanged();
    return;
  }
  BeforeChange();
  UpdateCompression(n, inserted, countsOnly);
}

void TOstrakPage::UpdateCompression(uint32_t n, bool inserted, bool countsOnly) {
  if (!CompressedLeaf() || compression_ > 3) {
    used_ = 0;
    return;
  }
  int32_t delta = 0;
  const bool last = n >= count_;
  // Written in place: the page was kept for the change unit above.
  auto recompute = [&](uint32_t i, uint32_t prev) {
    const uint8_t d = compression_ == 2 ? 0 : CommonEntryPrefix(prev, i);
    uint8_t* e = Entry(i);
    e[keySize_ + kDupOffset] = d;
    if (compression_ != 1) e[keySize_ + kTrailOffset] = CountEntryTrail(i, d);
  };
  if (inserted) {
    recompute(n, n - 1);
    delta += EntrySize(n);
    if (compression_ != 2 && !last) {
      delta -= EntrySize(n + 1);
      recompute(n + 1, n);
      delta += EntrySize(n + 1);
    }
  } else {
    delta -= EntrySize(n);
    if (compression_ != 2 && !last) {
      delta -= EntrySize(n + 1);
      recompute(n + 1, n - 1);
      delta += EntrySize(n + 1);
    }
  }
  if (!countsOnly) used_ += delta;
  MarkChanged();
}

void TOstrakPage::AppendEntries(const TOstrakPage& from, uint32_t first, uint32_t count) {
  if (count == 0) return;
  if (from.keySize_ != keySize_ || first < 1 || first + count - 1 > from.count_) owner_->RaiseCorrupt();
  BeforeChange();
  const size_t stride = Stride();
  const size_t old = static_cast<size_t>(count_) * stride;
  count_ = static_cast<uint16_t>(count_ + count);
  Resize(static_cast<size_t>(count_) * stride);
  // A key count that the one-at-a-time copy would not set (a leaf's, or a
  // node's without key statistics) is zero in both pages: nothing writes it.
  std::memcpy(Data.data() + old, from.Entry(first), static_cast<size_t>(count) * stride);
  MarkChanged();
}

void TOstrakPage::Recompress() {
  if (IsLeaf() && compression_ != 0) {
    BeforeChange();
    const size_t stride = Stride();
    const uint8_t mode = compression_;
    uint8_t* e = Data.data();
    for (uint32_t i = 1; i <= count_; ++i, e += stride) {
      const uint8_t d =
          mode == 2 || i == 1 ? 0 : static_cast<uint8_t>(CommonPrefixLength(e - stride, e, keySize_));
      e[keySize_ + kDupOffset] = d;
      if (mode != 1) e[keySize_ + kTrailOffset] = CountEntryTrail(i, d);
    }
  }
  ComputeUsedBytes();
}

void TOstrakPage::ComputeUsedBytes() {
  BeforeChange();
  if (!CompressedLeaf() || compression_ > 3) {
    used_ = 0;
    return;
  }
  int32_t total = 0;
  for (uint32_t i = 1; i <= count_; ++i) total += EntrySize(i);
  used_ = total;
}

namespace {

// A bounded reader over the U bytes of a page image.
class TImageReader {
 public:
  TImageReader(const uint8_t* image, int32_t size, TOstrakPageOwner& owner) : p_(image), size_(size), owner_(owner) {}
  void Copy(uint8_t* to, int32_t n) {
    if (n < 0 || n > size_ - pos_) owner_.RaiseCorrupt();
    if (n > 0) std::memcpy(to, p_ + pos_, static_cast<size_t>(n));
    pos_ += n;
  }
  uint8_t Byte() {
    uint8_t b;
    Copy(&b, 1);
    return b;
  }

 private:
  const uint8_t* p_;
  int32_t size_;
  int32_t pos_ = 0;
  TOstrakPageOwner& owner_;
};

class TImageWriter {
 public:
  TImageWriter(uint8_t* image, int32_t size, TOstrakPageOwner& owner) : p_(image), size_(size), owner_(owner) {}
  void Put(const uint8_t* from, int32_t n) {
    if (n < 0 || n > size_ - pos_) owner_.RaiseCorrupt();
    if (n > 0) std::memcpy(p_ + pos_, from, static_cast<size_t>(n));
    pos_ += n;
  }
  void Byte(uint8_t b) { Put(&b, 1); }
  void ZeroRest() { std::memset(p_ + pos_, 0, static_cast<size_t>(size_ - pos_)); }

 private:
  uint8_t* p_;
  int32_t size_;
  int32_t pos_ = 0;
  TOstrakPageOwner& owner_;
};

}  // namespace

void TOstrakPage::Decompress(const uint8_t* image) {
  const int32_t u = Usable();
  if (u <= 0 || type_ > kPageTextParams) owner_->RaiseCorrupt();
  if (type_ == kPageTextParams) {
    Resize(static_cast<size_t>(u));
    std::memcpy(Data.data(), image, static_cast<size_t>(u));
    return;
  }
  Resize(0);
  if (count_ == 0) return;
  const int32_t k = keySize_;
  if (IsLeaf() && compression_ > 3) owner_->RaiseCorrupt();
  // Smallest image an entry can take, so that a count that cannot fit in U is
  // refused before the entries are sized.
  // A count is at most 254, so a long key keeps most of its bytes; this also
  // keeps a damaged key size from sizing a huge entry area.
  int64_t least;
  if (IsNode()) least = k + 4 + (noKeyStats_ ? 0 : 4);
  else if (compression_ == 0) least = k + 4;
  else if (compression_ == 3) least = 6 + std::max<int64_t>(0, k - 508);
  else least = 5 + std::max<int64_t>(0, k - 254);
  if (static_cast<int64_t>(count_) * least > u) owner_->RaiseCorrupt();

  // Sized without zeroing: every byte of each entry is written below, zero
  // where the image holds nothing for it.
  BeforeChange();
  const size_t stride = Stride();
  SetSize(static_cast<int32_t>(static_cast<size_t>(count_) * stride));
  if (IsNode() || compression_ == 0) {
    // Images of one size (key, pointer and, in a node with key counts, the
    // count), all inside U by the check above.
    const size_t each = static_cast<size_t>(least);
    const uint8_t* from = image;
    uint8_t* e = Data.data();
    const bool noCount = each < static_cast<size_t>(k) + 8;
    // An entry without a stored count has six zero bytes past its image:
    // one 8-byte store clears them, its last two bytes landing on the next
    // entry's start, which that entry's copy overwrites. The last entry's
    // store stays inside the allocation, grown for it (it only grows).
    if (noCount) {
      if (Data.size() < static_cast<size_t>(count_) * stride + 2) {
        Data.resize(static_cast<size_t>(count_) * stride + 2, 0);
        e = Data.data();
      }
      const size_t zeroAt = static_cast<size_t>(k) + kCntOffset;
      constexpr uint64_t kZero = 0;
      for (uint32_t n = 1; n <= count_; ++n, from += each, e += stride) {
        CopyEntryBytes(e, from, each);
        std::memcpy(e + zeroAt, &kZero, 8);
      }
      return;
    }
    for (uint32_t n = 1; n <= count_; ++n, from += each, e += stride) {
      CopyEntryBytes(e, from, each);
      e[k + kDupOffset] = 0;
      e[k + kTrailOffset] = 0;
    }
    return;
  }
  TImageReader in(image, u, *owner_);
  for (uint32_t n = 1; n <= count_; ++n) {
    uint8_t* e = Entry(n);
    uint8_t* ptr = e + k + kPtrOffset;
    std::memset(e, 0, stride);
    uint8_t d = 0, t = 0;
    switch (compression_) {
      case 1: {
        const uint8_t stored = in.Byte();
        d = n == 1 ? 0 : stored;
        if (d > k) owner_->RaiseCorrupt();
        if (d > 0) std::memcpy(e, Entry(n - 1), d);
        in.Copy(e + d, k - d);
        in.Copy(ptr, 4);
        break;
      }
      case 2:
        t = in.Byte();
        if (unique_) {
          if (t > k) owner_->RaiseCorrupt();
          in.Copy(e, k - t);
        } else {
          if (t + 4 > k) owner_->RaiseCorrupt();
          in.Copy(e, k - t - 4);
          in.Copy(e + k - 4, 4);
        }
        in.Copy(ptr, 4);
        break;
      case 3: {
        const uint8_t stored = in.Byte();
        d = n == 1 ? 0 : stored;
        if (d > k) owner_->RaiseCorrupt();
        if (d > 0) std::memcpy(e, Entry(n - 1), d);
        t = in.Byte();
        if (t > k || d + t > k) owner_->RaiseCorrupt();
        if (!unique_ && k - d >= 5) {
          if (d + t > k - 4) owner_->RaiseCorrupt();
          in.Copy(e + d, k - d - t - 4);
          in.Copy(e + k - 4, 4);
        } else {
          in.Copy(e + d, k - d - t);
        }
        in.Copy(ptr, 4);
        break;
      }
      default:
        owner_->RaiseCorrupt();
    }
    e[k + kDupOffset] = d;
    e[k + kTrailOffset] = t;
  }
}

void TOstrakPage::Compress(uint8_t* image) const {
  const int32_t u = Usable();
  if (u <= 0 || type_ > kPageTextParams) owner_->RaiseCorrupt();
  TImageWriter out(image, u, *owner_);
  if (type_ == kPageTextParams) {
    out.Put(Data.data(), std::min<int32_t>(u, static_cast<int32_t>(DataSize())));
    out.ZeroRest();
    return;
  }
  const int32_t k = keySize_;
  if (IsNode() || compression_ == 0) {
    // Images of one size: key and pointer, and in a node with key counts the
    // count, which follows the pointer in memory too. Checked against U once
    // for all entries; a page whose entries do not fit takes the loop below,
    // which refuses it at the entry that does not fit.
    const size_t each = static_cast<size_t>(k) + 4 + (IsNode() && !noKeyStats_ ? 4 : 0);
    const size_t stride = Stride();
    const size_t entries = std::min<size_t>(count_, DataSize() / stride);
    if (entries * each <= static_cast<size_t>(u)) {
      const uint8_t* e = Data.data();
      uint8_t* to = image;
      for (size_t n = 0; n < entries; ++n, e += stride, to += each) CopyEntryBytes(to, e, each);
      std::memset(to, 0, static_cast<size_t>(u) - entries * each);
      return;
    }
  }
  for (uint32_t n = 1; n <= count_ && static_cast<size_t>(n) * Stride() <= DataSize(); ++n) {
    const uint8_t* e = Entry(n);
    const uint8_t* ptr = e + k + kPtrOffset;
    if (IsNode()) {
      out.Put(e, k + 4);
      if (!noKeyStats_) out.Put(e + k + kCntOffset, 4);
      continue;
    }
    const uint8_t d = n == 1 ? 0 : GetEntryDup(n);
    const uint8_t t = GetEntryTrail(n);
    switch (compression_) {
      case 0:
        out.Put(e, k + 4);
        break;
      case 1:
        if (d > k) owner_->RaiseCorrupt();
        out.Byte(d);
        out.Put(e + d, k - d);
        out.Put(ptr, 4);
        break;
      case 2:
        out.Byte(t);
        if (unique_) {
          if (t > k) owner_->RaiseCorrupt();
          out.Put(e, k - t);
        } else {
          if (t + 4 > k) owner_->RaiseCorrupt();
          out.Put(e, k - t - 4);
          out.Put(e + k - 4, 4);
        }
        out.Put(ptr, 4);
        break;
      case 3:
        if (d > k || d + t > k) owner_->RaiseCorrupt();
        out.Byte(d);
        out.Byte(t);
        if (!unique_ && k - d >= 5) {
          if (d + t > k - 4) owner_->RaiseCorrupt();
          out.Put(e + d, k - d - t - 4);
          out.Put(e + k - 4, 4);
        } else {
          out.Put(e + d, k - d - t);
        }
        out.Put(ptr, 4);
        break;
      default:
        owner_->RaiseCorrupt();
    }
  }
  out.ZeroRest();
}

}  // namespace ostrak
