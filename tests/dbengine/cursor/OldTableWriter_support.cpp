// The older table formats written for the tests: see OldTableWriter.h.
#include "tests/dbengine/cursor/OldTableWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dbengine/os/KeyEncoders.h"

namespace ostrak::testing {

namespace {

// Builds the byte images of a table in one of four older layouts, chosen by the table's version.
// WriteOldTable fixes the field offsets and the record size first, then lays out the records and
// adds BLOB chains as it meets their values, because a record stores the reference of its chain.
// The data, index and BLOB images are put together after that. Bytes are filled in plain and
// scrambled afterwards, piece by piece, when seeds are given. The Put helpers write little-endian
// numbers and counted texts into a buffer the caller must have sized.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A count byte followed by the text, cut at capacity. The field takes capacity + 1 bytes, and the
// unused rest keeps what the buffer held. The count is a single byte, so capacity must stay below
// 256.
void PutCounted(std::vector<uint8_t>& b, size_t at, const std::string& s, size_t capacity) {
  const size_t n = std::min(s.size(), capacity);
  b[at] = static_cast<uint8_t>(n);
  std::memcpy(&b[at + 1], s.data(), n);
}
void Scramble(uint8_t* p, uint32_t count, std::pair<uint8_t, uint8_t> seeds) {
  ScrambleBuffer(p, count, seeds.first, seeds.second);
}

// Versions up to 2 share one layout, 3 and 4 have one each, and 5 and later use D.
char Family(uint8_t version) { return version <= 2 ? 'A' : version == 3 ? 'B' : version == 4 ? 'C' : 'D'; }

// The value bytes of the current stored form by type (string: length + 1).
uint32_t ValueSize(const OldField& f) {
  switch (f.Type) {
    case 1: return f.Length + 1u;
    case 2: case 6: case 10: return 4;
    case 4: case 5: case 12: return 2;
    case 7: case 11: case 18: return 8;
    case 8: return 34;
    default: return f.Length;
  }
}

}  // namespace

OldValue OldValue::Int(int32_t v) {
  std::vector<uint8_t> b(4);
  Put32(b, 0, static_cast<uint32_t>(v));
  return {false, b};
}

// The copy stops at size - 1, so the last byte stays zero: "abcdef" in size 4 gives "abc" and a
// zero. The size must be at least 1.
OldValue OldValue::Text(const std::string& s, size_t size) {
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), size - 1));
  return {false, b};
}

OldValue OldValue::Scaled(int64_t v) {
  std::vector<uint8_t> b(8);
  // The cast to unsigned makes a negative value shift as plain bits: -1 gives eight 0xFF bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return {false, b};
}

// One flag byte plus the value. Type 3 holds a 4-byte block reference and, in families C and D, a
// 4-byte stamp, hence 5 or 9. Type 8 grows from 9 to 35 bytes in family D.
uint32_t OldFieldSize(const OldTable& t, const OldField& f) {
  const char family = Family(t.Version);
  if (f.Type == 3) return family == 'A' || family == 'B' ? 5 : 9;
  if (f.Type == 8 && family != 'D') return 9;
  return 1 + ValueSize(f);
}

OldFiles WriteOldTable(const OldTable& t) {
  const char family = Family(t.Version);
  const size_t defSize = family == 'A' ? 265 : 768;
  const bool offsets = family != 'D';
  const uint32_t bs = t.BlockSize;
  OldFiles out;
  // Field offsets from 9 and the record size.
  std::vector<uint32_t> offsetsOf;
  // A status byte and two 4-byte numbers come first. A type 6 field and a type 1 field of length
  // 10 then lie at 9 and 14 and make a record of 26 bytes.
  uint32_t recordSize = 9;
  uint16_t blobFields = 0;
  for (const OldField& f : t.Fields) {
    offsetsOf.push_back(recordSize);
    recordSize += OldFieldSize(t, f);
    if (f.Type == 3) ++blobFields;
  }
  // BLOB blocks, chained in order, one chain per value.
  std::vector<std::vector<uint8_t>> blocks;
  // Block numbers start at 1. In families A to C a reference is the block's byte offset behind the
  // 512-byte header: block 3 of 1024 bytes is 512 + 2 * 1024 = 2560.
  const auto blockRef = [&](uint32_t number) { return offsets ? 512 + (number - 1) * bs : number; };
  const auto addBlob = [&](const std::vector<uint8_t>& content, uint32_t stamp) -> uint32_t {
    // The block's head takes 18 bytes, so the block size must be larger than that. With 128-byte
    // blocks a value of 250 bytes is split into 110, 110 and 30. An empty value still gets one
    // block for the record to refer to.
    const uint32_t usable = bs - 18;
    const size_t count = std::max<size_t>(1, (content.size() + usable - 1) / usable);
    const uint32_t first = static_cast<uint32_t>(blocks.size()) + 1;
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> b(bs, 0);
      const uint32_t number = first + static_cast<uint32_t>(i);
      Put32(b, 0, i == 0 ? 0 : blockRef(number - 1));
      // The next block's reference is known before that block exists, because the blocks of a
      // chain are added back to back.
      Put32(b, 4, i + 1 == count ? 0 : blockRef(number + 1));
      const size_t from = i * usable, used = std::min<size_t>(usable, content.size() - std::min(content.size(), from));
      Put16(b, 8, static_cast<uint16_t>(used));
      if (i == 0) {
        Put32(b, 10, stamp);
        Put32(b, 14, static_cast<uint32_t>(content.size()));
      }
      if (used > 0) std::memcpy(&b[18], &content[from], used);
      blocks.push_back(b);
    }
    return first;
  };
  // Records.
  std::vector<std::vector<uint8_t>> records;
  for (size_t r = 0; r < t.Records.size(); ++r) {
    std::vector<uint8_t> rec(recordSize, 0);
    const uint32_t number = static_cast<uint32_t>(r + 1);
    const bool deleted = std::find(t.DeletedRecords.begin(), t.DeletedRecords.end(), number) != t.DeletedRecords.end();
    // A deleted record has 0 as its first number but keeps its place number at byte 5.
    rec[0] = deleted ? 1 : 0;
    Put32(rec, 1, deleted ? 0 : number);
    Put32(rec, 5, number);
    for (size_t i = 0; i < t.Fields.size(); ++i) {
      const OldField& f = t.Fields[i];
      const OldValue& v = t.Records[r][i];
      const size_t at = offsetsOf[i];
      rec[at] = v.Null ? 0 : 1;
      // The value bytes of a null stay zero, and a null BLOB gets no chain.
      if (v.Null) continue;
      if (f.Type == 3) {
        // The stamp depends on the record alone: with two BLOB fields, records 0, 1 and 2 get 1, 3
        // and 5. In families C and D the chain's first block and the record carry the same stamp.
        const uint32_t stamp = static_cast<uint32_t>(r * blobFields + 1);
        const uint32_t first = addBlob(v.Bytes, family == 'A' || family == 'B' ? 0 : stamp);
        Put32(rec, at + 1, blockRef(first));
        if (family != 'A' && family != 'B') Put32(rec, at + 5, stamp);
      } else {
        std::memcpy(&rec[at + 1], v.Bytes.data(), std::min<size_t>(v.Bytes.size(), OldFieldSize(t, f) - 1));
      }
    }
    // Done once the fields and references are in place; each record starts from the same seeds.
    if (t.DataSeeds) Scramble(rec.data(), recordSize, *t.DataSeeds);
    records.push_back(rec);
  }
  // Data file: header, definitions, records.
  std::vector<uint8_t> header(127, 0);
  Put32(header, 0, 7);
  Put32(header, 4, bs);
  header[8] = t.Version;
  Put32(header, 9, 0);
  Put32(header, 13, static_cast<uint32_t>(t.Records.size()) + 1);
  Put32(header, 17, t.Counter);
  Put16(header, 21, static_cast<uint16_t>(recordSize));
  Put16(header, 23, static_cast<uint16_t>(t.Fields.size()));
  Put16(header, 25, blobFields);
  PutCounted(header, 35, t.Description, 50);
  header[86] = t.Encrypted ? 1 : 0;
  PutCounted(header, 87, t.Password, 15);
  // The count bytes stay plain and give the lengths here, so this must follow both PutCounted
  // calls.
  if (t.TextSeeds) {
    Scramble(&header[36], header[35], *t.TextSeeds);
    Scramble(&header[88], header[87], *t.TextSeeds);
  }
  Put16(header, 103, t.LanguageId);
  Put16(header, 105, t.SortId);
  Put16(header, 107, 3);
  Put16(header, 109, 4);
  if (t.Version >= 4) Put32(header, 112, t.BlobStamp);
  std::vector<uint8_t> defs(t.Fields.size() * defSize, 0);
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    const OldField& f = t.Fields[i];
    const size_t d = i * defSize;
    Put16(defs, d, f.Number != 0 ? f.Number : static_cast<uint16_t>(i + 1));
    PutCounted(defs, d + 2, f.Name, 30);
    PutCounted(defs, d + 33, f.Name + " field", 50);
    defs[d + 84] = f.Type;
    defs[d + 85] = f.SubType;
    defs[d + 86] = f.Length;
    defs[d + 87] = f.Decimals;
    if (family == 'A') {
      Put16(defs, d + 88, static_cast<uint16_t>(offsetsOf[i]));
      defs[d + 90] = f.Required;
      PutCounted(defs, d + 92, f.Min, 50);
      PutCounted(defs, d + 143, f.Max, 50);
      PutCounted(defs, d + 194, f.Default, 70);
    } else {
      defs[d + 89] = f.StoredScale;
      Put16(defs, d + 90, static_cast<uint16_t>(offsetsOf[i]));
      defs[d + 92] = f.Required;
      defs[d + 93] = f.CharCase;
      PutCounted(defs, d + 94, f.Min, 50);
      PutCounted(defs, d + 145, f.Max, 50);
      PutCounted(defs, d + 196, f.Default, 100);
    }
  }
  if (t.DataSeeds) {
    uint32_t length = static_cast<uint32_t>(defs.size());
    // Only the size modulo 65536 is scrambled in these families: 86 definitions of 768 bytes make
    // 66048 bytes, of which the first 512 are scrambled.
    if (family == 'A' || family == 'B') length %= 65536;
    Scramble(defs.data(), length, *t.DataSeeds);
  }
  out.Data = header;
  out.Data.insert(out.Data.end(), defs.begin(), defs.end());
  for (const auto& rec : records) out.Data.insert(out.Data.end(), rec.begin(), rec.end());

  // Index file: header with definitions, then family-D chain pages.
  const size_t indexHeader = family == 'A' ? 2560 : 4096;
  const size_t indexDef = family == 'A' ? 76 : 120;
  out.Index.assign(indexHeader, 0);
  Put32(out.Index, 0, 5);
  // Counts the indexes after the first, so no index and one index both give 0.
  out.Index[13] = static_cast<uint8_t>(t.Indexes.empty() ? 0 : t.Indexes.size() - 1);
  for (size_t s = 0; s < t.Indexes.size(); ++s) {
    const OldIndex& x = t.Indexes[s];
    const size_t d = 14 + s * indexDef;
    PutCounted(out.Index, d, x.Name, 30);
    if (family == 'A') {
      out.Index[d + 31] = static_cast<uint8_t>(x.KeySize);
      out.Index[d + 32] = x.Descending;
      out.Index[d + 33] = x.CaseInsensitive;
      out.Index[d + 34] = x.Unique;
      out.Index[d + 35] = static_cast<uint8_t>(x.Fields.size());
      for (size_t k = 0; k < x.Fields.size(); ++k) Put16(out.Index, d + 36 + 2 * k, x.Fields[k]);
    } else {
      Put16(out.Index, d + 31, x.KeySize);
      out.Index[d + 33] = x.Descending;
      out.Index[d + 34] = x.CaseInsensitive;
      out.Index[d + 35] = x.Unique;
      out.Index[d + 37] = static_cast<uint8_t>(x.Fields.size());
      for (size_t k = 0; k < x.Fields.size(); ++k) Put16(out.Index, d + 54 + 2 * k, x.Fields[k]);
    }
  }
  if (family != 'A') out.Index[3978] = t.ReplacePrimary;
  if (family == 'D') {
    out.Index[3891] = static_cast<uint8_t>(t.TextFields.size());
    for (size_t k = 0; k < t.TextFields.size(); ++k) Put16(out.Index, 3908 + 2 * k, t.TextFields[k]);
    if (!t.TextPages.empty()) {
      std::vector<uint32_t> numbers = t.TextPageNumbers;
      // A page without a given number takes its position: {3} with two pages becomes 3 and 2.
      // Numbers start at 1, since page n lies at n * 4096; the image grows to the highest number
      // and gaps stay zero.
      for (size_t i = numbers.size(); i < t.TextPages.size(); ++i) numbers.push_back(static_cast<uint32_t>(i + 1));
      uint32_t pages = 0;
      for (uint32_t n : numbers) pages = std::max(pages, n);
      out.Index.resize(4096 + size_t{pages} * 4096, 0);
      Put32(out.Index, 3950, numbers[0]);
      for (size_t i = 0; i < t.TextPages.size(); ++i) {
        std::vector<uint8_t> page(4096, 0);
        std::memcpy(page.data(), t.TextPages[i].data(), std::min<size_t>(4096, t.TextPages[i].size()));
        // Set after the copy, so this byte and the link below replace what the test supplied
        // there.
        page[0] = 4;
        const uint32_t next = i + 1 < numbers.size() ? numbers[i + 1] : (t.CyclicChain ? numbers[0] : 0);
        Put32(page, 7, next);
        if (t.DataSeeds) Scramble(page.data(), 4096, *t.DataSeeds);
        std::memcpy(&out.Index[4096 + size_t{numbers[i] - 1} * 4096], page.data(), 4096);
      }
    }
  }
  // Must follow the writes at 3891, 3908, 3950 and 3978, which lie in this header. The pages
  // behind it were scrambled one by one.
  if (t.DataSeeds) Scramble(out.Index.data(), static_cast<uint32_t>(indexHeader), *t.DataSeeds);

  // BLOB file.
  if (blobFields > 0) {
    out.Blob.assign(512, 0);
    Put32(out.Blob, 0, 9);
    Put32(out.Blob, 9, 0);
    Put32(out.Blob, 13, blockRef(static_cast<uint32_t>(blocks.size()) + 1));
    if (t.DataSeeds) Scramble(out.Blob.data(), 512, *t.DataSeeds);
    for (auto& b : blocks) {
      if (t.DataSeeds) {
        // Head and content are scrambled apart, each from the start of the seeds.
        Scramble(b.data(), 18, *t.DataSeeds);
        Scramble(b.data() + 18, bs - 18, *t.DataSeeds);
      }
      out.Blob.insert(out.Blob.end(), b.begin(), b.end());
    }
  }
  return out;
}

}  // namespace ostrak::testing
