// TOstrakIndexSet: the descriptions of the table's indexes as the cursor
// compares and walks them, one per slot, and the tree handles made of them;
// the index builds (a new index's keys, the primary index rebuilt from the
// records, a tree's pages freed) with the answers of a build's data-loss
// callback; which index a list of fields matches (the one a search by
// values walks); the definitions as a whole: found by name, counted, set,
// a new index's tree built, a slot's tree freed and its definition dropped
// (IndexSetManagement.cpp). Adding and deleting an index as an operation
// (the view and the position settled afterwards) and choosing the current
// index stay the core's (CursorIndexManagement.cpp); they call the steps
// here. A remote cursor's are the remote part's.
//
// A tree handle is a slot's description (TOstrakIndexDescription: number,
// key size, compare steps, key fields): the index tree's steps, key building
// and key comparison take it explicitly, so an edit works on each slot's
// tree without choosing that index as the cursor's current one. The
// cursor's current index (Index in the core) is a copy of its slot's
// description that the core chooses (SelectIndex); the set keeps the lists
// its views show.
//
// Rules it keeps:
// - A description is a few words of views into lists its slot's source
//   owns; a source is held by pointer and never moved, so a handle stays
//   good across switches of the current index. A handle is taken for one
//   operation: the next load of its slot may refill the lists it views.
// - A kept description is used again only while its definition and the
//   definitions of its key fields are byte for byte what the table holds
//   now (checked again only when the table's definition stamps moved) and
//   the locale is the same; else it is loaded anew.
// - A load checks the definition before it fills anything: key fields that
//   exist, keys within the key buffer, fields that add up to the key size
//   (8965 naming the display name); a load that fails leaves the
//   description and its lists as they were.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexTree.h"

namespace ostrak {

// A full-text key: its word from byte 3 up to (not including) byte 64,
// then the record's number.
inline constexpr uint16_t kTextWordStart = 3;
inline constexpr uint16_t kTextWordEnd = 64;

class TOstrakIndexSet {
 public:
  using TIndexDescription = TOstrakCursorCore::TIndexDescription;
  using TKeyStep = TOstrakCursorCore::TKeyStep;
  using TPageRef = TOstrakIndexTree::TPageRef;
  explicit TOstrakIndexSet(TOstrakCursorCore& core) : core_(core) {}
  TOstrakIndexSet(const TOstrakIndexSet&) = delete;
  TOstrakIndexSet& operator=(const TOstrakIndexSet&) = delete;

  // The handle of slot `slot`'s tree: the current index's own description
  // when it is the current one, else the slot's kept one (loaded when none
  // holds).
  const TIndexDescription& Tree(uint32_t slot);

  // The current index (the core's Index) described from its slot's
  // definition.
  void LoadIndexDescription();
  // Index switches: the current description kept for its slot, and a kept
  // one taken back as the current one when it still holds.
  void KeepIndexDescription();
  bool TakeKeptIndexDescription(uint32_t indexNumber);
  // Every description forgotten (the cursor closes).
  void Forget();

  bool IsUniqueIndex(uint32_t indexNumber) const;
  bool IsDefaultPrimaryIndex() const;

  // The first slot whose definition starts with the fields listed (their
  // case rule too when one is a text), and whether a definition matches
  // the one wanted that way.
  bool FindIndexForFields(uint16_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                          bool checkDescending, uint32_t& indexNumber) const;
  bool IndexMatchesFields(const TOstrakIndexDesc& wanted, const TOstrakIndexDesc& candidate,
                          bool checkDescending, bool ignoreFieldCount) const;

  // The definitions (IndexSetManagement.cpp). The slot of the index named
  // `name` (compared trimmed, or as given), 10022 when none is.
  uint32_t IndexSlotNamed(const std::string& name, bool trimmed) const;
  bool FindIndexByName(const std::string& name) const;
  uint8_t GetSecondaryIndexCount() const;
  void SetSecondaryIndexCount(uint8_t count);
  void SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  void UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  // Whether the field is one of the full-text index's.
  bool IsTextIndexField(uint16_t fieldNumber) const;
  // A new index stored and its tree built from every live record, after the
  // caller copied the index file; false when `Continue` went false (the
  // index file is then as it was); true: the caller drops the copy. When it
  // raises, `filesBack` tells that the index file was put back; else putting
  // it back failed too.
  bool BuildAddedIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates, bool& filesBack);
  // The pages of slot `indexNumber`'s tree freed (none for the default
  // primary index, which has its pages back only when replaced).
  void FreeSlotPages(uint32_t indexNumber);
  // The table's definition of the slot goes; the index the cursor is to
  // stand on after: `saved` where it still exists, else the primary index.
  uint8_t DropIndexDefinition(uint32_t indexNumber, bool removeDefinition, uint8_t saved);

  // Builds (IndexBuilds.cpp). The answers of one build's data-loss callback
  // and the records whose keys were refused (in physical order).
  struct TBuildAnswers {
    bool Continue = true;
    bool StopAsking = false;
    std::vector<uint32_t> Refused;
  };
  // The key size and field count of a new index's definition completed
  // (a key of no bytes or too long for the pages raises, naming the index).
  void CompleteNewIndexKey(TOstrakIndexDesc& definition, bool primary);
  // Slot `slot`'s keys from every live record, one change unit per key.
  void BuildNewIndexKeys(uint32_t slot, bool removeDuplicates, TBuildAnswers& answers);
  void InsertKeyAtomically(const TIndexDescription& tree, const uint8_t* key,
                           uint32_t recordNumber);
  // The refused records removed from the indexes that hold their keys and
  // from the table.
  void RemoveRefusedRecords(uint32_t slot, const std::vector<uint32_t>& refused);
  // The index file put back from its copy, the cache dropped.
  void AbandonIndexBuild();
  // The pages of the RecordID tree a new primary index replaces.
  void ReleaseDefaultPrimaryPages();
  // The primary index built again from the live records (and the table's
  // record count with it); at open under the write lock, once.
  void RebuildPrimaryIndex();
  void RebuildPrimaryIndexAtOpen();
  // Every page of a tree from `pageNumber` down onto the free list.
  void FreeIndexPages(const TIndexDescription& tree, uint32_t pageNumber);

  // Keys of the current index (IndexSetKeys.cpp): the key a search by key or
  // by record looks for; the bytes of the first `fieldCount` key fields (all
  // of them for 0 or more); whether those fields compare as bytes (none is
  // a text compared by locale: equal prefixes are then equal bytes); the
  // lowest and highest key of a prefix of `length` bytes.
  std::vector<uint8_t> SearchKey(bool isKey, const uint8_t* source) const;
  uint16_t KeyPrefixLength(uint32_t fieldCount) const;
  bool KeyPrefixBytewise(uint32_t fieldCount) const;
  void FillKeyLowest(uint8_t* key, uint16_t length) const { FillKey(key, length, false); }
  void FillKeyHighest(uint8_t* key, uint16_t length) const { FillKey(key, length, true); }
  void FillKey(uint8_t* key, uint16_t length, bool highest) const;
  // Every index 0 .. the secondary count (the slots an edit removes a
  // record from).
  uint32_t AllIndexSlots() const;

 private:
  // What a description was built from.
  struct TIndexSource {
    // What the description's views show; a source is never moved (it is
    // held by pointer), so the views stay good while it lives.
    struct TLists {
      std::string Name;
      std::vector<uint16_t> FieldNumbers;
      std::vector<TOstrakFieldDesc> FieldDefs;
      std::vector<uint8_t> DescendingFlags;
      std::vector<TKeyStep> Steps;
    };
    TLists Lists;
    TIndexDescription Description;  // stale while it is the current one
    TOstrakIndexDesc Definition;
    uint32_t LocaleID = 0;
    uint8_t Slot = kNoIndexChosen;
    // The table's definition stamps the bytes above were last found equal
    // under: while both stand, nothing needs comparing again.
    uint64_t FieldsStamp = 0;
    uint64_t IndexStamp = 0;
  };
  // Slot `slot` described into `source` (its Description and lists).
  void Describe(uint8_t slot, TIndexSource& source);
  // Whether a kept description still matches the table's definitions, its
  // stamps brought up to date when it does.
  bool KeptUsable(TIndexSource& kept);
  bool KeptIndexSourceHolds(const TIndexSource& kept);

  TOstrakCursorCore& core_;
  // The current index's source, and the sources of the other slots.
  std::unique_ptr<TIndexSource> indexSource_;
  std::array<std::unique_ptr<TIndexSource>, kIndexSlotCount> keptIndexes_;
};

}  // namespace ostrak
