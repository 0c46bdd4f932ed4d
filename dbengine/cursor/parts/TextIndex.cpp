// TOstrakTextIndex: the full-text index's keys, kept as records change,
// built and checked for repair, and the TEXTSEARCH and TEXTOCCURS tests of
// one field's value (see TextIndex.h). The parameters: TextParams.cpp.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/cursor/parts/TextIndex.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"

namespace ostrak {

namespace {

// 1 lead byte, 2 for the field number, 60 for the word, 1 that stays zero and 4 for the RecordID
// make 68.
constexpr uint32_t kTextKeySize = 68;
// 60 bytes of word and one for the closing zero that the upper-casing buffer needs.
constexpr uint32_t kWordBytes = 61;

// The empty test must come first, as back() on an empty string is undefined.
bool EndsWithWildcard(const std::string& word) { return !word.empty() && word.back() == '*'; }

}  // namespace

TOstrakTextIndex::TOstrakTextIndex(TOstrakCursorCore& core) : core_(core) {
  // Made when first reached (MadeOnUse.h).
  stopWords_.Bind(this, [](TOstrakTextIndex*) { return new TOstrakLocaleStringList(); },
                  [](TOstrakLocaleStringList* p) { delete p; });
}

// A text passed through the engine's text filter; the filter's own copy is
// freed with this object.
class TOstrakTextIndex::TFilteredText {
 public:
  // `out` starts as the caller's own text, so a filter that leaves it alone costs no copy. In that
  // case this object only borrows the text, which must outlive it.
  TFilteredText(TOstrakCursorCore& cursor, const std::string& fieldName, const char* text, int32_t length) {
    const void* out = text;
    int32_t outLength = length;
    cursor.Engine().DoTextIndexFilter(cursor.GetTableName(), fieldName, text, length, out, outLength);
    text_ = static_cast<const char*>(out);
    length_ = outLength;
    // A pointer other than the caller's is taken as a new buffer and given to free() by the
    // destructor, so the filter must have allocated it with malloc or its kin.
    owned_ = out != text ? const_cast<void*>(out) : nullptr;
  }
  ~TFilteredText() { std::free(owned_); }
  // A copy would hold the same buffer and free it a second time.
  TFilteredText(const TFilteredText&) = delete;
  TFilteredText& operator=(const TFilteredText&) = delete;
  const char* Text() const { return text_; }
  int32_t Length() const { return length_; }

 private:
  const char* text_ = nullptr;
  int32_t length_ = 0;
  void* owned_ = nullptr;
};

// The parameters are loaded first because the splitter is given the space and include characters.
// The list gets its locale and is emptied even when there is no text, so a caller that reuses a
// list never sees the words of an earlier text.
void TOstrakTextIndex::SplitWords(const std::string& tableName, const std::string& fieldName, const char* text,
                                  int32_t length, TOstrakLocaleStringList& words, bool countOccurrences,
                                  bool allowWildcards) {
  LoadTextIndexParams();
  words.SetLocaleID(core_.LocaleID);
  words.Clear();
  if (text == nullptr || length <= 0) return;
  core_.Engine().SplitTextIndexWords(tableName, fieldName, text, length, words, spaceChars_, includeChars_,
                                     countOccurrences, allowWildcards);
}

// Stored text goes through here, search text straight to SplitWords. A null or empty text skips
// the filter and gives an empty list, which lets UpdateWords treat a missing value as one without
// words.
void TOstrakTextIndex::SplitFieldText(const std::string& fieldName, const char* text, int32_t length,
                                      TOstrakLocaleStringList& words, bool countOccurrences) {
  if (text == nullptr || length <= 0) {
    words.SetLocaleID(core_.LocaleID);
    words.Clear();
    return;
  }
  // Must live until SplitWords returns, since the pointer handed on may lie in the buffer it owns.
  TFilteredText filtered(core_, fieldName, text, length);
  SplitWords(core_.GetTableName(), fieldName, filtered.Text(), filtered.Length(), words, countOccurrences, false);
}

// Loads the parameters itself, so it may be called before any text has been split. The position
// found is not used.
bool TOstrakTextIndex::IsStopWord(const std::string& word) {
  LoadTextIndexParams();
  int index = 0;
  return stopWords_->Find(word, index);
}

// `key` must have room for 68 bytes. The RecordID comes last, so the keys of one word in one field
// lie side by side, ordered by record.
void TOstrakTextIndex::BuildWordKey(uint16_t fieldNumber, const std::string& word, uint32_t recordID,
                                    uint8_t* key) const {
  // Cleared first so that the bytes after a short word are zero; two keys for the same word would
  // otherwise differ in what the buffer held before.
  std::memset(key, 0, kTextKeySize);
  key[0] = 1;
  // High byte first, so that comparing bytes orders keys by field number: field 258 is stored as
  // 1, 2.
  key[1] = static_cast<uint8_t>(fieldNumber >> 8);
  key[2] = static_cast<uint8_t>(fieldNumber);
  char text[kWordBytes] = {};
  // At most 60 bytes are copied, which leaves the last byte of `text` zero. A word of 70 bytes
  // loses its last 10, so two long words alike in their first 60 bytes make the same key for a
  // record.
  std::memcpy(text, word.data(), std::min<size_t>(word.size(), kWordBytes - 1));
  LocaleUpperCase(core_.LocaleID, text);
  std::memcpy(key + 3, text, kWordBytes - 1);
  EncodeInt32Key(static_cast<int32_t>(recordID), key + 64);
}

const TOstrakCursorCore::TIndexDescription& TOstrakTextIndex::TextTree() {
  const TOstrakCursorCore::TIndexDescription& tree = core_.Indexes().Tree(kTextIndexSlot);
  // Key buffers in this code are 68 bytes long. A tree with another key size must be refused
  // before such a buffer reaches it.
  if (tree.KeySize != kTextKeySize) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return tree;
}

// Words of one text.

bool TOstrakTextIndex::ForEachWordKey(
    uint16_t fieldNumber, const std::string& fieldName, const char* text, int32_t length,
    uint32_t recordID,
    const std::function<bool(const TOstrakCursorCore::TIndexDescription&, const uint8_t*)>& body) {
  // Fetched before the text is split, so a damaged index is reported before `body` has run for any
  // word.
  const TOstrakCursorCore::TIndexDescription& tree = TextTree();
  TOstrakLocaleStringList words;
  SplitFieldText(fieldName, text, length, words, false);
  // One buffer serves all the words, so `body` must use the key before it returns and not keep the
  // pointer.
  uint8_t key[kTextKeySize];
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words.Strings(i))) continue;
    BuildWordKey(fieldNumber, words.Strings(i), recordID, key);
    if (!body(tree, key)) return false;
  }
  return true;
}

void TOstrakTextIndex::AddWords(uint16_t fieldNumber, const std::string& fieldName, const char* text, int32_t length,
                                uint32_t recordID, uint32_t recordNumber) {
  ForEachWordKey(fieldNumber, fieldName, text, length, recordID,
                 [&](const TOstrakCursorCore::TIndexDescription& tree, const uint8_t* key) {
                   // The key carries the RecordID while the entry points to the physical record
                   // number; the two must belong to the same record.
                   core_.Tree().InsertKey(tree, key, recordNumber);
                   return true;
                 });
}

void TOstrakTextIndex::RemoveWords(uint16_t fieldNumber, const std::string& fieldName, const char* text,
                                   int32_t length, uint32_t recordID) {
  ForEachWordKey(fieldNumber, fieldName, text, length, recordID,
                 [&](const TOstrakCursorCore::TIndexDescription& tree, const uint8_t* key) {
                   // A missing key is passed over, so a removal can run where some keys are
                   // already gone. Two long words cut to the same 60 bytes can also meet here: the
                   // second may find its key deleted by the first.
                   if (core_.Tree().KeyExists(tree, key))
                     core_.Tree().DeleteKey(tree, key);
                   return true;
                 });
}

// Changes only the keys that differ. With the RecordID unchanged, going from "red cat" to "red
// dog" deletes the key of "cat", inserts that of "dog" and leaves "red" alone. The result is false
// when no key was touched, as when only stop words differ.
bool TOstrakTextIndex::UpdateWords(uint16_t fieldNumber, const std::string& fieldName, const char* newText,
                                   int32_t newLength, const char* oldText, int32_t oldLength, uint32_t newRecordID,
                                   uint32_t oldRecordID, uint32_t recordNumber) {
  const TOstrakCursorCore::TIndexDescription& tree = TextTree();
  TOstrakLocaleStringList fresh, stale;
  SplitFieldText(fieldName, newText, newLength, fresh, false);
  SplitFieldText(fieldName, oldText, oldLength, stale, false);
  // The RecordID is part of the key. If it changed, no old key can stay, and both lists are worked
  // through in full.
  if (newRecordID == oldRecordID) {
    // A word in both texts keeps its key.
    for (int i = fresh.Count() - 1; i >= 0; --i) {
      int at = 0;
      // Find compares by the locale, which may take words of different length as equal. Those make
      // different key bytes, so only a match of the same size is dropped. The loop runs from the
      // end, so deleting entry i does not shift the entries still to come.
      if (stale.Find(fresh.Strings(i), at) && stale.Strings(at).size() == fresh.Strings(i).size()) {
        stale.Delete(at);
        fresh.Delete(i);
      }
    }
  }
  bool changed = false;
  uint8_t key[kTextKeySize];
  // Old keys go before new ones are inserted. An old and a new word can still make the same key,
  // for instance when both are cut at 60 bytes, and a later delete would then take the new entry
  // away.
  for (int i = 0; i < stale.Count(); ++i) {
    if (IsStopWord(stale.Strings(i))) continue;
    BuildWordKey(fieldNumber, stale.Strings(i), oldRecordID, key);
    core_.Tree().DeleteKey(tree, key);
    changed = true;
  }
  for (int i = 0; i < fresh.Count(); ++i) {
    if (IsStopWord(fresh.Strings(i))) continue;
    BuildWordKey(fieldNumber, fresh.Strings(i), newRecordID, key);
    core_.Tree().InsertKey(tree, key, recordNumber);
    changed = true;
  }
  return changed;
}

bool TOstrakTextIndex::CheckWords(uint16_t fieldNumber, const std::string& fieldName, const char* text,
                                  int32_t length, uint32_t recordID, uint32_t recordNumber) {
  // Tests that each word's key leads to this record and stops at the first that does not. It looks
  // only for keys the text calls for; surplus keys in the index do not show here.
  return ForEachWordKey(fieldNumber, fieldName, text, length, recordID,
                        [&](const TOstrakCursorCore::TIndexDescription& tree, const uint8_t* key) {
                          return core_.Tree().VerifyKeyPath(tree, key, recordNumber);
                        });
}

// Per record.

uint16_t TOstrakTextIndex::TablePositionOf(const TOstrakFieldDesc* def) const {
  // Positions count from 1, and the definition is matched by address, so `def` must come from this
  // same table. One that is not found falls back to its own number.
  for (uint32_t p = 1; p <= core_.table_->GetFieldCount(); ++p)
    if (core_.table_->GetFieldDef(p) == def) return static_cast<uint16_t>(p);
  return def->Number();
}

// Lists the index's fields that can hold words, in the order of the index definition.
std::vector<TOstrakTextIndex::TTextField> TOstrakTextIndex::TextFields() const {
  std::vector<TTextField> fields;
  const TOstrakIndexDesc& index = core_.table_->GetIndexDef(kTextIndexSlot);
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const uint16_t n = index.FieldNumber(i);
    // The first 0 ends the field list; the slots after it are not looked at.
    if (n == 0) break;
    const TOstrakFieldDesc* def = core_.table_->FindFieldDefByNumber(n);
    // A number without a definition is skipped and the rest of the list still counts, unlike a 0.
    if (def == nullptr) continue;
    const bool memo = def->DataType() == kTypeBlob && def->SubType() == kSubTypeMemo;
    if (def->DataType() != kTypeString && !memo) continue;
    const uint16_t position = TablePositionOf(def);
    // Alter mode keys by the field's position in the definitions.
    fields.push_back({def, n, core_.AlterMode ? position : n, position, memo});
  }
  return fields;
}

// Gives only modified BLOBs, so a memo that a post did not touch brings no words and keeps its
// keys.
std::vector<TOstrakBlobBuffer*> TOstrakTextIndex::TextBlobsOf(const TTextField& field) const {
  std::vector<TOstrakBlobBuffer*> blobs;
  auto matches = [&](const TOstrakBlobBuffer* blob) {
    if (blob->Modified == 0) return false;
    // In a result set the index's number is compared with the field's number in its source table,
    // not with its number in the result.
    const uint16_t number = core_.ResultSet ? blob->FieldDef->SourceFieldNumber() : blob->FieldDef->Number();
    return number == field.Number;
  };
  // During a post the search stops with this list even if nothing in it matches; falling through
  // to all open handles could bring in BLOBs of other records.
  if (postingBlobs_ != nullptr) {
    for (TOstrakBlobBuffer* blob : *postingBlobs_)
      if (matches(blob)) blobs.push_back(blob);
    return blobs;
  }
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (core_.Blobs().Handles().FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (matches(blob)) blobs.push_back(blob);
  }
  return blobs;
}

// The text returned points into `record` and is valid only as long as that image is.
TOstrakTextIndex::TFieldText TOstrakTextIndex::StringText(const TTextField& field, const uint8_t* record) const {
  const uint8_t* bytes = core_.FieldBytes(*field.Def, record);
  // The first byte says whether there is a value. Anything but 1 gives a null text with Present
  // false.
  if (bytes[0] != 1) return {};
  const char* text = reinterpret_cast<const char*>(bytes + 1);
  // A value that fills the field has no closing zero, so the search for one stops at the field's
  // size.
  return {text, static_cast<int32_t>(strnlen(text, field.Def->PhysicalSize())), true};
}

void TOstrakTextIndex::AddRecordText(const uint8_t* record, uint32_t recordNumber) {
  // Without text fields the current index stays: an append then switches
  // index descriptions only for its own keys. Most tables have no text
  // index: its first field number says so before the list is built.
  if (core_.table_->GetIndexDef(kTextIndexSlot).FieldNumber(0) == 0) return;
  const std::vector<TTextField> fields = TextFields();
  if (fields.empty()) return;
  // Called for its check alone: a text index with wrong keys is reported before a word is added.
  TextTree();
  const uint32_t id = TOstrakCursor::GetRecordID(record);
  for (const TTextField& field : fields) {
    if (!field.Memo) {
      const TFieldText t = StringText(field, record);
      if (t.Present) AddWords(field.KeyNumber, field.Def->Name(), t.Text, t.Length, id, recordNumber);
      continue;
    }
    // A new record's memo is indexed from the current content; removal works from the saved
    // content instead.
    for (const TOstrakBlobBuffer* blob : TextBlobsOf(field))
      AddWords(field.KeyNumber, field.Def->Name(), reinterpret_cast<const char*>(blob->Content.data()),
               blob->Size(), id, recordNumber);
  }
}

// Each field's new text is compared with its old one. For a memo these are the current and saved
// content of the same BLOB; for a string they come from the two record images.
bool TOstrakTextIndex::ModifyRecordText(const uint8_t* newRecord, const uint8_t* oldRecord, uint32_t recordNumber) {
  TextTree();
  const uint32_t newID = TOstrakCursor::GetRecordID(newRecord), oldID = TOstrakCursor::GetRecordID(oldRecord);
  bool changed = false;
  for (const TTextField& field : TextFields()) {
    if (field.Memo) {
      for (const TOstrakBlobBuffer* blob : TextBlobsOf(field))
        changed |= UpdateWords(field.KeyNumber, field.Def->Name(),
                               reinterpret_cast<const char*>(blob->Content.data()), blob->Size(),
                               reinterpret_cast<const char*>(blob->SavedContent.data()),
                               static_cast<int32_t>(blob->SavedSize()), newID, oldID, recordNumber);
      continue;
    }
    const TFieldText now = StringText(field, newRecord), was = StringText(field, oldRecord);
    // With one side missing, its null text splits into no words: a field going from no value to
    // "red cat" only inserts two keys, and the reverse only deletes them.
    if (!now.Present && !was.Present) continue;
    changed |= UpdateWords(field.KeyNumber, field.Def->Name(), now.Text, now.Length, was.Text, was.Length, newID,
                           oldID, recordNumber);
  }
  return changed;
}

// The record number plays no part, since the field, word and RecordID are enough to find a key.
void TOstrakTextIndex::RemoveRecordText(const uint8_t* record, uint32_t recordNumber) {
  (void)recordNumber;
  // As at an append: a table without text fields leaves the text index alone.
  const std::vector<TTextField> fields = TextFields();
  if (fields.empty()) return;
  TextTree();
  const uint32_t id = TOstrakCursor::GetRecordID(record);
  for (const TTextField& field : fields) {
    if (!field.Memo) {
      const TFieldText t = StringText(field, record);
      if (t.Present) RemoveWords(field.KeyNumber, field.Def->Name(), t.Text, t.Length, id);
      continue;
    }
    // The saved content is used because the text before the edit is the one whose keys are to go.
    for (const TOstrakBlobBuffer* blob : TextBlobsOf(field))
      RemoveWords(field.KeyNumber, field.Def->Name(), reinterpret_cast<const char*>(blob->SavedContent.data()),
                  static_cast<int32_t>(blob->SavedSize()), id);
  }
}

// One walk over the fields serves both building and checking, so both derive their words in the
// same way. Here memos are opened from the record itself and do not depend on BLOBs that are
// already open.
bool TOstrakTextIndex::RecordTextPass(uint8_t* record, uint32_t recordNumber, bool check) {
  TextTree();
  const uint32_t id = TOstrakCursor::GetRecordID(record);
  for (const TTextField& field : TextFields()) {
    const std::string name = field.Def->Name();
    if (!field.Memo) {
      const TFieldText t = StringText(field, record);
      if (!t.Present) continue;
      if (!check) {
        AddWords(field.KeyNumber, name, t.Text, t.Length, id, recordNumber);
      } else if (!CheckWords(field.KeyNumber, name, t.Text, t.Length, id, recordNumber)) {
        return false;
      }
      continue;
    }
    // Table definitions are found by position, or by number in alter mode.
    const uint16_t fieldNo = core_.AlterMode ? field.Number : field.Position;
    uint32_t size = 0;
    TOstrakBlobBuffer& blob = core_.Blobs().OpenBlobHere(fieldNo, record, 2, true, true, size);
    // A failed check is held here until the BLOB has been freed; returning at once would leave it
    // open.
    bool ok = true;
    try {
      const char* text = reinterpret_cast<const char*>(blob.Content.data());
      if (!check)
        AddWords(field.KeyNumber, name, text, blob.Size(), id, recordNumber);
      else
        ok = CheckWords(field.KeyNumber, name, text, blob.Size(), id, recordNumber);
    } catch (...) {
      // The BLOB is released on the error path too, and then the first error goes on to the
      // caller.
      Quietly([&] { core_.Blobs().FreeBlob(fieldNo, record, true); });
      throw;
    }
    core_.Blobs().FreeBlob(fieldNo, record, true);
    if (!ok) return false;
  }
  return true;
}

void TOstrakTextIndex::IndexRecordText(uint8_t* record, uint32_t recordNumber) {
  RecordTextPass(record, recordNumber, false);
}

bool TOstrakTextIndex::CheckRecordText(uint8_t* record, uint32_t recordNumber) {
  return RecordTextPass(record, recordNumber, true);
}

// TEXTSEARCH and TEXTOCCURS.

bool TOstrakTextIndex::TextSearch(const std::string& fieldName, const char* searchText, int32_t searchLength,
                                  const char* fieldText, int32_t fieldLength) {
  // True when each wanted word is met, so a search text without words matches any field. Only the
  // search text is split with wildcards allowed; the field's text goes through the filter as it
  // does for indexing.
  TOstrakLocaleStringList wanted, present;
  SplitWords(core_.GetTableName(), fieldName, searchText, searchLength, wanted, false, true);
  SplitFieldText(fieldName, fieldText, fieldLength, present, false);
  for (int i = 0; i < wanted.Count(); ++i) {
    const std::string& word = wanted.Strings(i);
    bool satisfied = false;
    if (EndsWithWildcard(word)) {
      // The asterisk is cut off before comparing: "data*" looks for words that begin with "data",
      // and one is enough.
      satisfied = CountPrefix(present, word.substr(0, word.size() - 1), false) > 0;
    } else {
      int at = 0;
      // A stop word counts as met, because the index holds no key for it and requiring it could
      // make a search fail.
      satisfied = IsStopWord(word) || present.Find(word, at);
    }
    if (!satisfied) return false;
  }
  return true;
}

int32_t TOstrakTextIndex::TextOccurs(const std::string& fieldName, const char* searchText, int32_t searchLength,
                                     const char* fieldText, int32_t fieldLength) {
  // Adds up the hits of the wanted words. If the field holds "cat" twice and "dogs" once, a search
  // for "cat dog*" gives 2 + 1 = 3.
  TOstrakLocaleStringList wanted, present;
  SplitWords(core_.GetTableName(), fieldName, searchText, searchLength, wanted, false, true);
  // Split with counting on, so each word's object value is the number of times it occurs; the sums
  // below depend on that.
  SplitFieldText(fieldName, fieldText, fieldLength, present, true);
  int64_t total = 0;
  for (int i = 0; i < wanted.Count(); ++i) {
    const std::string& word = wanted.Strings(i);
    // Tested before the stop words, so a wildcard term is counted by its prefix even if the list
    // has a word like it.
    if (EndsWithWildcard(word)) {
      total += CountPrefix(present, word.substr(0, word.size() - 1), true);
      continue;
    }
    // Adds nothing here, whereas TextSearch takes a stop word as met.
    if (IsStopWord(word)) continue;
    int at = 0;
    if (present.Find(word, at)) total += present.Objects(at);
  }
  // Summed in 64 bits and capped at 2147483647, so a huge total cannot turn negative in the
  // result.
  return static_cast<int32_t>(std::min<int64_t>(total, 0x7FFFFFFF));
}

// Goes through the whole list and adds either 1 for a matching word or its occurrence count. The
// counts are there only if the list was split with countOccurrences on.
int64_t TOstrakTextIndex::CountPrefix(const TOstrakLocaleStringList& words, const std::string& prefix,
                                      bool occurrences) const {
  int64_t total = 0;
  const int n = static_cast<int>(prefix.size());
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& w = words.Strings(i);
    // The first n characters compared by the locale (a lone "*" takes
    // every word).
    if (n > 0 && (static_cast<int>(w.size()) < n ||
                  LocaleCompareStr(core_.LocaleID, w.c_str(), prefix.c_str(), true, n) != 0))
      continue;
    total += occurrences ? words.Objects(i) : 1;
  }
  return total;
}

// This form takes the field's value before the search words, the other the reverse. Both are
// pointer and length, so a swap would compile and search the wrong way round.
bool TOstrakTextIndex::TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                                  const char* value, int32_t wordsLength, const char* words) {
  (void)fieldNumber;
  return TextSearch(columnName, words, wordsLength, value, valueLength);
}

// Turns the arguments round as the TextSearch form does; the column name, not the field number, is
// what the filter and splitter receive.
int32_t TOstrakTextIndex::TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                                     const char* value, int32_t wordsLength, const char* words) {
  (void)fieldNumber;
  return TextOccurs(columnName, words, wordsLength, value, valueLength);
}

}  // namespace ostrak
