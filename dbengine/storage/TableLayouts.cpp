// Table file layouts. See TableLayouts.h.
#include "dbengine/storage/TableLayouts.h"

#include <algorithm>

#include "dbengine/os/OsLocale.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

std::string GetCountedText(const uint8_t* p, uint8_t capacity) {
  // The length byte comes from the file and is capped: with capacity 60, a byte of 200 yields 60
  // characters.
  const size_t n = std::min<size_t>(p[0], capacity);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

void SetCountedText(uint8_t* p, uint8_t capacity, std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), capacity);
  p[0] = static_cast<uint8_t>(n);
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(p + 1, text.data(), n);
  // Clearing the tail leaves nothing of a longer earlier text, so equal texts give equal bytes.
  std::memset(p + 1 + n, 0, capacity - n);
}

// A name's length byte may claim up to 255 characters; what follows the name
// in the record is read instead, never past the end.
std::string TOstrakFieldDesc::RawName() const {
  // The name starts at byte 3, so even a length of 255 ends at byte 257; past 60 characters the
  // result runs into the description.
  const size_t n = std::min<size_t>(Bytes[2], kFieldDescSize - 3);
  return std::string(reinterpret_cast<const char*>(&Bytes[3]), n);
}

std::string TOstrakIndexDesc::RawName() const {
  const size_t n = std::min<size_t>(Bytes[0], kIndexDescSize - 1);
  return std::string(reinterpret_cast<const char*>(&Bytes[1]), n);
}

TOstrakFieldDefView TOstrakFieldDesc::View() const {
  TOstrakFieldDefView v;
  v.DataType = DataType();
  v.SubType = SubType();
  v.Size = Size();
  v.Scale = Scale();
  v.PhysicalSize = PhysicalSize();
  v.PhysicalScale = PhysicalScale();
  return v;
}

void TOstrakFieldDesc::PreparePhysical() {
  // The view is a copy: both helpers work on it, and the results reach Bytes only through the two
  // setters below.
  TOstrakFieldDefView v = View();
  SetFieldPhysicalSize(v);
  SetFieldPhysicalScale(v);
  SetPhysicalSize(v.PhysicalSize);
  SetPhysicalScale(v.PhysicalScale);
}

// For types that use the physical size, that size must already be set, by PreparePhysical or
// directly.
uint16_t TOstrakFieldDesc::KeySize() const { return GetFieldKeySize(View()); }

namespace {

void CopyCountedText(const uint8_t* from, uint8_t* to, uint8_t capacity) {
  // Going through a string makes the copy canonical: a length byte of 70 at capacity 60 is written
  // as 60, with zeros after the text.
  SetCountedText(to, capacity, GetCountedText(from, capacity));
}

// Stored fields of a field definition, texts canonical.
void CopyStoredFields(const uint8_t* from, uint8_t* to) {
  // The copies up to byte 479 leave no gap: each text takes its capacity plus a length byte, so
  // the name at 2 ends where the description starts, 2 + 61 = 63.
  std::memcpy(to, from, 2);
  CopyCountedText(from + 2, to + 2, 60);
  CopyCountedText(from + 63, to + 63, 100);
  std::memcpy(to + 164, from + 164, 12);  // type .. char case
  CopyCountedText(from + 176, to + 176, 100);
  CopyCountedText(from + 277, to + 277, 100);
  CopyCountedText(from + 378, to + 378, 100);
  to[479] = from[479];
  to[485] = from[485];
}

}  // namespace

void EncodeStoredFieldDesc(const TOstrakFieldDesc& desc, uint8_t* image) {
  // CopyStoredFields skips bytes 480..484 and everything from 486 on, so they must be zeroed here
  // or the caller's old buffer content would stay in the image.
  std::memset(image, 0, kFieldDescSize);
  CopyStoredFields(desc.Bytes.data(), image);
}

void DecodeStoredFieldDesc(const uint8_t* image, TOstrakFieldDesc& desc) {
  CopyStoredFields(image, desc.Bytes.data());
}

void EncodeRemoteFieldDesc(const TOstrakFieldDesc& desc, uint8_t* image) {
  // Unlike the stored form, texts are copied raw, length bytes included.
  std::memcpy(image, desc.Bytes.data(), kFieldDescSize);
  SetLE32(image + 481, 0);
}

void DecodeRemoteFieldDesc(const uint8_t* image, TOstrakFieldDesc& desc) {
  std::memcpy(desc.Bytes.data(), image, kFieldDescSize);
  SetLE32(&desc.Bytes[481], 0);
}

TOstrakFieldDesc MakeRecordIDFieldDesc() {
  TOstrakFieldDesc d;
  d.SetNumber(kRecordIDFieldNumber);
  d.SetName("RecordID");
  d.SetDataType(kTypeInteger);
  d.SetPhysicalSize(4);
  // The 4 bytes from 5 end at 9, where RecordHash starts; its 16 bytes end at 25, which is
  // kRecordFixedSize.
  d.SetOffset(5);
  return d;
}

TOstrakFieldDesc MakeRecordHashFieldDesc() {
  TOstrakFieldDesc d;
  d.SetNumber(kRecordHashFieldNumber);
  d.SetName("RecordHash");
  d.SetDataType(kTypeBytes);
  d.SetSubType(kSubTypeRecordHash);
  d.SetSize(16);
  d.SetPhysicalSize(16);
  d.SetOffset(9);
  return d;
}

void EncodeStoredIndexDesc(const TOstrakIndexDesc& desc, uint8_t* image) {
  std::memset(image, 0, kIndexDescSize);
  CopyCountedText(desc.Bytes.data(), image, 60);
  std::memcpy(image + 61, desc.Bytes.data() + 61, 2);
  // Copies 390 bytes, 126..515, stopping just before the working flags at 516 and 517.
  std::memcpy(image + 126, desc.Bytes.data() + 126, 516 - 126);  // options .. no key statistics
}

void DecodeStoredIndexDesc(const uint8_t* image, TOstrakIndexDesc& desc) {
  desc.Bytes.fill(0);
  // The name is taken raw, so RawName still shows one that is too long; encoding cuts it to 60.
  std::memcpy(desc.Bytes.data(), image, kIndexDescSize);
  // Both flags start clear whatever the image holds there.
  desc.SetRebuildPending(0);
  desc.SetDamaged(0);
}

TOstrakIndexDesc MakeDefaultPrimaryIndexDesc() {
  TOstrakIndexDesc d;
  d.SetUnique(1);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, kRecordIDFieldNumber);
  d.SetKeySize(5);
  return d;
}

TOstrakIndexDesc MakeTextIndexDesc() {
  TOstrakIndexDesc d;
  d.SetName(kTextIndexName);
  d.SetKeySize(68);
  d.SetCompression(3);
  d.SetNoKeyStats(1);
  return d;
}

bool IsValidNameStart(std::string_view name) {
  if (name.empty()) return false;
  // Where char is signed, bytes from 128 up would be negative and fail the last range test without
  // this cast.
  const auto c = static_cast<unsigned char>(name[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

std::string TrimName(std::string_view s) { return std::string(platform::TrimBlanks(s)); }

bool SameNameIgnoreCase(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

}  // namespace ostrak
