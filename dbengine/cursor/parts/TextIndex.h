// TOstrakTextIndex: the full-text index (index slot 31) and its parameters.
// The index holds one key per distinct word of a text field of a record,
// kept up to date as records change, built and checked for repair; the
// TEXTSEARCH and TEXTOCCURS tests of one field's value split their texts
// the same way. The parameters (stop words, space and include characters)
// are loaded once from the index file's chain of full-text data pages (a
// remote cursor asks its server), replaced by table creation and
// alteration, and written back when the cursor closes.
//
// Key (68 bytes): 1, the field number big-endian, the word upper-cased with
// the table's locale (at most 60 characters, zero-filled), the RecordID as
// a sortable 32-bit key. Stop words are never indexed or searched.
//
// Rules it keeps:
// - A text is split by the engine's splitter with the table's parameters,
//   after the engine's text filter (search texts are not filtered).
// - Texts are pointer and length: nothing reads past the length, and a
//   string field is read within its stored size.
// - The per-record routines work on index 31's tree through its handle
//   (TextTree) and leave the current index as it was.
// - Memo words come from the open BLOBs of the field: the BLOBs the record
//   being posted refers to while a post runs (TPosting), else every modified
//   open BLOB of the field.
// - The parameters, once loaded or set, are what the table has: no load
//   replaces them. A damaged chain is 8965 and leaves them not loaded.
// - Changed parameters are written back at close, unless the table goes at
//   that close; a failed write keeps them changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/cursor/MadeOnUse.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexTree.h"

namespace ostrak {

class TOstrakTextIndex {
 public:
  explicit TOstrakTextIndex(TOstrakCursorCore& core);
  TOstrakTextIndex(const TOstrakTextIndex&) = delete;
  TOstrakTextIndex& operator=(const TOstrakTextIndex&) = delete;

  // Splitting and the evaluator's TEXTSEARCH and TEXTOCCURS.
  void SplitWords(const std::string& tableName, const std::string& fieldName, const char* text,
                  int32_t length, TOstrakLocaleStringList& words, bool countOccurrences,
                  bool allowWildcards);
  bool TextSearch(const std::string& fieldName, const char* searchText, int32_t searchLength,
                  const char* fieldText, int32_t fieldLength);
  int32_t TextOccurs(const std::string& fieldName, const char* searchText, int32_t searchLength,
                     const char* fieldText, int32_t fieldLength);
  bool TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                  const char* value, int32_t wordsLength, const char* words);
  int32_t TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                     const char* value, int32_t wordsLength, const char* words);
  bool IsStopWord(const std::string& word);
  void BuildWordKey(uint16_t fieldNumber, const std::string& word, uint32_t recordID, uint8_t* key) const;
  // Index 31's tree handle (8965 unless its keys are text keys).
  const TOstrakCursorCore::TIndexDescription& TextTree();

  // Per record: `record` is a record image, `recordNumber` its physical
  // number.
  void AddRecordText(const uint8_t* record, uint32_t recordNumber);
  bool ModifyRecordText(const uint8_t* newRecord, const uint8_t* oldRecord, uint32_t recordNumber);
  void RemoveRecordText(const uint8_t* record, uint32_t recordNumber);
  void IndexRecordText(uint8_t* record, uint32_t recordNumber);
  bool CheckRecordText(uint8_t* record, uint32_t recordNumber);
  bool UpdateWords(uint16_t fieldNumber, const std::string& fieldName, const char* newText,
                   int32_t newLength, const char* oldText, int32_t oldLength, uint32_t newRecordID,
                   uint32_t oldRecordID, uint32_t recordNumber);
  // For its life, memo words come from `blobs` (the BLOBs of the record
  // being posted).
  class TPosting {
   public:
    TPosting(TOstrakTextIndex& text, const std::vector<TOstrakBlobBuffer*>& blobs) : slot_(text.postingBlobs_) {
      slot_ = &blobs;
    }
    ~TPosting() { slot_ = nullptr; }
    TPosting(const TPosting&) = delete;
    TPosting& operator=(const TPosting&) = delete;

   private:
    const std::vector<TOstrakBlobBuffer*>*& slot_;
  };

  // The parameters.
  void LoadTextIndexParams();
  const TOstrakLocaleStringList& GetTextIndexStopWords();
  void GetTextIndexSpaceChars(TOstrakCharSet& set);
  void GetTextIndexIncludeChars(TOstrakCharSet& set);
  void SetTextIndexParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                          const TOstrakCharSet& includeChars);
  // The stop words taken as the list stands (of the cursor's locale,
  // ascending, values 0), after SetTextIndexParams.
  void AdoptStopWords(TOstrakLocaleStringList words) { *stopWords_ = std::move(words); }
  bool ParamsLoaded() const { return paramsLoaded_; }
  // Taken as loaded: a repair that found them damaged goes on with what it
  // has, and no later read replaces it.
  void MarkParamsLoaded() { paramsLoaded_ = true; }
  // Whether close writes them back (the index file was emptied or rebuilt:
  // they must go back; nothing of them worth keeping: they need not).
  void SetParamsChanged(bool changed) { paramsChanged_ = changed; }
  // Close's part: changed parameters written back, unless the table goes at
  // this close.
  void SaveAtClose();
  void FreeStopWords() { stopWords_.reset(); }

 private:
  using TPageRef = TOstrakIndexTree::TPageRef;
  class TFilteredText;
  class TTextParamReader;
  struct TTextField {
    const TOstrakFieldDesc* Def = nullptr;
    uint16_t Number = 0;     // in the index definition
    uint16_t KeyNumber = 0;  // in the keys (the position in alter mode)
    uint16_t Position = 0;
    bool Memo = false;
  };
  struct TFieldText {
    const char* Text = nullptr;
    int32_t Length = 0;
    bool Present = false;
  };
  void SplitFieldText(const std::string& fieldName, const char* text, int32_t length,
                      TOstrakLocaleStringList& words, bool countOccurrences);
  // The index key of every word of a text that is no stop word, until
  // `body` returns false; false when it did.
  bool ForEachWordKey(
      uint16_t fieldNumber, const std::string& fieldName, const char* text, int32_t length,
      uint32_t recordID,
      const std::function<bool(const TOstrakCursorCore::TIndexDescription&, const uint8_t*)>& body);
  void AddWords(uint16_t fieldNumber, const std::string& fieldName, const char* text, int32_t length,
                uint32_t recordID, uint32_t recordNumber);
  void RemoveWords(uint16_t fieldNumber, const std::string& fieldName, const char* text, int32_t length,
                   uint32_t recordID);
  bool CheckWords(uint16_t fieldNumber, const std::string& fieldName, const char* text, int32_t length,
                  uint32_t recordID, uint32_t recordNumber);
  uint16_t TablePositionOf(const TOstrakFieldDesc* def) const;
  std::vector<TTextField> TextFields() const;
  std::vector<TOstrakBlobBuffer*> TextBlobsOf(const TTextField& field) const;
  TFieldText StringText(const TTextField& field, const uint8_t* record) const;
  bool RecordTextPass(uint8_t* record, uint32_t recordNumber, bool check);
  int64_t CountPrefix(const TOstrakLocaleStringList& words, const std::string& prefix, bool occurrences) const;

  void ReadTextIndexParams();
  void ReadRemoteTextIndexParams();
  void SaveTextIndexParams();
  std::vector<std::vector<uint8_t>> TextParamPages() const;
  // The chain of full-text data pages (pages of index slot 31).
  void NewTextDataPage(TPageRef& page);
  uint32_t GetTextDataRootPage() const;
  void SetTextDataRootPage(uint32_t page);
  bool GetTextDataRootPageChecked(TPageRef& page);
  bool GetTextDataPage(uint32_t number, TPageRef& page);

  TOstrakCursorCore& core_;
  TMadeOnUse<TOstrakLocaleStringList, TOstrakTextIndex> stopWords_;
  TOstrakCharSet spaceChars_, includeChars_;
  bool paramsChanged_ = false;
  bool paramsLoaded_ = false;
  const std::vector<TOstrakBlobBuffer*>* postingBlobs_ = nullptr;
};

}  // namespace ostrak
