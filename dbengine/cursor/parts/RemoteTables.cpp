// TOstrakRemote: the remote forms of the table-wide operations (definitions,
// text transfer) and of the record blocks. Each is one request of the shape
// Remote.cpp builds; this file only lays out their values (the rules are in
// Remote.h).
#include "dbengine/cursor/parts/Remote.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/expr/FieldTransfer.h"

namespace ostrak {

namespace {

// Takes the place of the stop word count when the caller gives no list, which keeps that case
// apart from an empty list, whose count is 0.
constexpr uint32_t kDefaultTextParams = 0xFFFFFFFFu;
// Size of a BLOB field's entry: byte 0 is a flag, bytes 1-4 the length, and bytes 5-8 the number
// by which the transfer finds the data.
constexpr size_t kPackedBlobEntry = 9;

// The set travels as a string of its members in ascending byte order: a set of tab and space gives
// a two-character string, tab first. The counter is an int because a uint8_t would wrap before
// reaching 256 and the loop would not end.
std::string CharSetText(const TOstrakCharSet& set) {
  std::string text;
  // Character 0 never travels.
  for (int c = 1; c < 256; ++c)
    if (set.Contains(static_cast<uint8_t>(c))) text.push_back(static_cast<char>(c));
  return text;
}

uint8_t Flag(bool value) { return value ? 1 : 0; }

}  // namespace

// Table definitions.

void TOstrakRemote::WriteRemoteTableAttributes(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion,
                                               bool encrypted, const std::string& password,
                                               const std::string& description, uint32_t indexPageSize,
                                               uint32_t blobBlockSize, uint32_t lastAutoIncValue) {
  // The values carry no names or tags, so their order and widths are the layout itself; a change
  // here must be matched where the request is read.
  WriteRequestU32(locale);
  WriteRequestU16(userMajorVersion);
  WriteRequestU16(userMinorVersion);
  WriteRequestU8(Flag(encrypted));
  WriteRequestString(password);
  WriteRequestString(description);
  WriteRequestU32(indexPageSize);
  WriteRequestU32(blobBlockSize);
  WriteRequestU32(lastAutoIncValue);
}

void TOstrakRemote::WriteRemoteTextParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                          const TOstrakCharSet& includeChars) {
  if (stopWords == nullptr) {
    WriteRequestU32(kDefaultTextParams);
  } else {
    WriteRequestU32(static_cast<uint32_t>(stopWords->Count()));
    for (int i = 0; i < stopWords->Count(); ++i) WriteRequestString(stopWords->Strings(i));
  }
  WriteRequestString(CharSetText(spaceChars));
  WriteRequestString(CharSetText(includeChars));
}

// Each definition goes as a fixed-size image, so a null entry still takes its place, as zeros, and
// the count stays true. With a count of 0 the array is not touched and may be null.
void TOstrakRemote::WriteRemoteFieldDefs(uint16_t count, const TOstrakFieldDesc* const* fields) {
  WriteRequestU16(count);
  std::array<uint8_t, kFieldDescSize> image{};
  for (uint16_t i = 0; i < count; ++i) {
    // The image is shared by all rounds; without the clearing, a null entry would repeat the
    // definition before it.
    image.fill(0);
    if (fields[i] != nullptr) EncodeRemoteFieldDesc(*fields[i], image.data());
    WriteRequestData(image.data(), kFieldDescSize);
  }
}

// The caller's index vector must reach as far as kTextIndexSlot, since that slot is read whatever
// secondaryCount says.
void TOstrakRemote::WriteRemoteDefinitions(const std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                           const std::vector<TOstrakIndexDesc>& indexes) {
  std::vector<const TOstrakFieldDesc*> list;
  for (const TOstrakFieldDesc& f : fields) list.push_back(&f);
  WriteRemoteFieldDefs(static_cast<uint16_t>(list.size()), list.data());
  WriteRequestU8(secondaryCount);
  // Slot 0 goes besides the secondary ones, hence the <=: a secondaryCount of 2 sends slots 0, 1
  // and 2, then the text slot. The second bound keeps the text slot from going twice.
  for (uint32_t s = 0; s <= secondaryCount && s < kTextIndexSlot; ++s)
    WriteRequestData(indexes[s].Bytes.data(), kIndexDescSize);
  WriteRequestData(indexes[kTextIndexSlot].Bytes.data(), kIndexDescSize);
}

// Text import and export: the file name stays the server's to judge.

void TOstrakRemote::RemoteTextTransfer(uint16_t code, const std::string& fileName, char delimiter, uint16_t fieldCount,
                                       const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                                       const std::string& timeFormat, char decimalChar, bool firstLineNames,
                                       bool relayProgress) {
  RemoteStateCall(code, [&] {
    WritePositionValues();
    WriteRequestString(fileName);
    WriteRequestU8(static_cast<uint8_t>(delimiter));
    // Without definitions the count is forced to 0 whatever fieldCount says, so the null array is
    // not read.
    WriteRemoteFieldDefs(fieldDefs == nullptr ? 0 : fieldCount, fieldDefs);
    WriteRequestString(dateFormat);
    WriteRequestString(timeFormat);
    WriteRequestU8(static_cast<uint8_t>(decimalChar));
    WriteRequestU8(Flag(firstLineNames));
    WriteRequestU8(Flag(relayProgress));
  });
}

// Record blocks.

TOstrakRemote::TRecordBlockBytes TOstrakRemote::RecordBlockBytes(int32_t count) const {
  // A negative count is taken as an empty block, not as an error.
  const uint32_t n = static_cast<uint32_t>(std::max(count, 0));
  const uint64_t records = uint64_t{n} * core_.Fields().RecordSize,
                 bookmarks = uint64_t{n} * core_.GetBookmarkSize();
  // The products are formed in 64 bits so that this test can see an overflow: 5,000,000 records of
  // 1,000 bytes make 5,000,000,000, which 32 bits would wrap to 705,032,704, a size that looks
  // valid.
  if (records > UINT32_MAX || bookmarks > UINT32_MAX) core_.RaiseOutOfRange(std::to_string(count));
  return {n, static_cast<uint32_t>(records), static_cast<uint32_t>(bookmarks)};
}

void TOstrakRemote::WriteRequestRecordBlock(const TRecordBlockBytes& block, const uint8_t* records,
                                            const uint8_t* bookmarks) {
  WriteRequestU32(block.Count);
  WriteRequestData(records, block.Records);
  WriteRequestData(bookmarks, block.Bookmarks);
}

// Both buffers are sent and then overwritten in place by the reply. The sizes are worked out once,
// before the request, so what is read back is exactly what was sent and fits the caller's buffers.
void TOstrakRemote::RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  const TRecordBlockBytes block = RecordBlockBytes(count);
  RemoteCall(
      REQUEST_REFRESHRECORDBLOCK, [&] { WriteRequestRecordBlock(block, records, bookmarks); },
      [&] {
        ReadRemoteCursorState();
        ReadReplyExact(records, block.Records);
        ReadReplyExact(bookmarks, block.Bookmarks);
      });
}

void TOstrakRemote::AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                                   const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark) {
  core_.RequireOpen();
  RemoteWriteRecordBlock(REQUEST_ADDRECORDBLOCK, count, packed, packedSize, transfer, record, bookmark);
}

void TOstrakRemote::UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                                      const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark) {
  core_.RequireOpen();
  RemoteWriteRecordBlock(REQUEST_UPDATERECORDBLOCK, count, packed, packedSize, transfer, record, bookmark);
}

// Sends one record with its packed field values and takes back the record, its bookmark and a
// result number. Failures while packing the values are turned into a failed record; others reach
// the caller as exceptions.
void TOstrakRemote::RemoteWriteRecordBlock(uint16_t code, int32_t& count, const uint8_t* packed, size_t packedSize,
                                           const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark) {
  bool badBlock = false;
  try {
    RemoteCall(
        code,
        [&] {
          WriteRequestRecord(record);
          WriteRequestData(bookmark, core_.GetBookmarkSize());
          // Set only around the packing, so that the handler can tell a bad block from a failed
          // call or a reply that could not be read.
          badBlock = true;
          WritePackedFieldValues(packed, packedSize, transfer);
          badBlock = false;
        },
        [&] {
          ReadRemoteCursorState();
          const uint32_t result = ReadReplyU32();
          ReadReplyRecord(record);
          ReadReplyExact(bookmark, core_.GetBookmarkSize());
          // An add replaces the caller's count with the result, while an update adds to it: with a
          // count of 5 and a result of 1, an add leaves 1 and an update 6.
          count = code == REQUEST_ADDRECORDBLOCK ? static_cast<int32_t>(result) : count + static_cast<int32_t>(result);
        });
  } catch (const std::exception& e) {
    // A bad block or BLOB entry fails the record, as a local fill does; the
    // request it was written into is never sent.
    if (!badBlock) throw;
    // An update's count is a running total and keeps its value when the record fails.
    if (code == REQUEST_ADDRECORDBLOCK) count = 0;
    record[0] = 2;  // failed
    SetLE32(record + 1, GetEngineErrorCode(e));
  }
}

void TOstrakRemote::WritePackedFieldValues(const uint8_t* packed, size_t packedSize,
                                           const TOstrakFieldTransfer* transfer) {
  // Checked entry by entry against the block and the transfer, as a local
  // fill does, before any byte is written.
  size_t position = 0;
  // Hands out the next n bytes and moves on, or raises when fewer are left: at position 15 of 20,
  // a request for 9 fails. The min keeps the unsigned subtraction from wrapping.
  auto take = [&](size_t n) {
    if (packed == nullptr || n > packedSize - std::min(position, packedSize)) core_.RaiseOutOfRange("packed field block");
    const uint8_t* at = packed + position;
    position += n;
    return at;
  };
  for (const TOstrakFieldDesc& def : core_.Fields().FieldDefs) {
    if (def.DataType() != kTypeBlob) {
      // Other fields go unchanged, one leading byte and then the value: a physical size of 4 moves
      // 5 bytes.
      WriteRequestData(take(1u + def.PhysicalSize()), 1u + def.PhysicalSize());
      continue;
    }
    const uint8_t* entry = take(kPackedBlobEntry);
    const uint32_t length = GetLE32(entry + 1);
    const TOstrakFieldTransfer::Entry* bytes = transfer != nullptr ? transfer->Resolve(GetLE32(entry + 5)) : nullptr;
    // An empty BLOB needs no transfer entry. Otherwise the stated length may be less than the
    // entry's, and only that many bytes go, but not more.
    if (length > 0 && (bytes == nullptr || bytes->Data == nullptr || length > bytes->Length))
      core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
    // The transfer's number is resolved on this side, so bytes 5-8 go as zeros and the BLOB's data
    // follows the slot directly.
    uint8_t slot[kPackedBlobEntry] = {};
    slot[0] = Flag(length > 0);
    SetLE32(slot + 1, length);
    WriteRequestData(slot, sizeof slot);
    // For an empty BLOB the entry may be null, so the slot serves as a valid address for zero
    // bytes.
    WriteRequestData(length > 0 ? bytes->Data : slot, length);
  }
}

// Records and bookmarks both go out, but only the records come back; the bookmarks are left as the
// caller gave them.
void TOstrakRemote::DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  const TRecordBlockBytes block = RecordBlockBytes(count);
  RemoteCall(
      REQUEST_DELETERECORDBLOCK, [&] { WriteRequestRecordBlock(block, records, bookmarks); },
      [&] {
        ReadRemoteCursorState();
        const uint32_t done = ReadReplyU32();
        // More deletions than records sent means a damaged reply; it is refused before the
        // caller's count is set.
        if (done > block.Count) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
        deleted = static_cast<int32_t>(done);
        ReadReplyExact(records, block.Records);
      });
}

}  // namespace ostrak
