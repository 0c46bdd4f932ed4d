// TOstrakCursor: the full-text parameters of its table (stop words, space and
// include characters), loaded once from the index file's chain of full-text
// data pages, replaced by table creation and alteration, and written back
// when the cursor closes.
//
// Stored form: one stream of values over the chain (the first page is the
// full-text slot's data root): the u32 stop-word count, per word a u32
// length and its characters, then the space set and the include set, each a
// u32 length and its bytes. A u32 and the bytes it announces each lie whole
// on one page: an item that does not fit in the rest of a page starts at
// offset 0 of the next one.
//
// Rules kept here (a damaged chain is 8965, and loaded stays false):
// - every length lies within a page's writable area; a set is at most 32
//   bytes (a shorter one fills the start of its set);
// - a word count that the chain's pages could not hold, and a page met twice
//   while reading, are damage: a looping chain ends at once;
// - every page of the chain is a full-text data page (type 4) with data.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

namespace {

constexpr uint32_t kSetSize = sizeof(TOstrakCharSet);

}  // namespace

// Reading.

class TOstrakCursorCore::TTextParamReader {
 public:
  explicit TTextParamReader(TOstrakCursorCore& cursor) : cursor_(cursor) {}

  bool Start() {
    if (!cursor_.GetTextDataRootPageChecked(page_)) return false;
    visited_.insert(page_.Number());
    CheckPage();
    return true;
  }
  uint32_t U32() {
    MakeRoom(4);
    const uint32_t v = GetLE32(page_->Data.data() + position_);
    position_ += 4;
    return v;
  }
  void Bytes(uint32_t n, uint8_t* out) {
    MakeRoom(n);
    if (n > 0) std::memcpy(out, page_->Data.data() + position_, n);
    position_ += n;
  }
  uint32_t Writable() const { return cursor_.GetIndexPageDataSize(); }

 private:
  [[noreturn]] void Damaged() const { cursor_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT); }
  void CheckPage() const {
    if (page_->GetPageType() != kPageTextParams || page_->DataSize() < Writable()) Damaged();
  }
  void MakeRoom(uint32_t n) {
    if (n > Writable()) Damaged();
    if (uint64_t{position_} + n <= Writable()) return;
    const uint32_t next = page_->GetNextPage();
    if (next < 1 || !visited_.insert(next).second) Damaged();
    TPageRef following;
    int attempts = 0;
    while (!cursor_.GetTextDataPage(next, following))
      if (++attempts > 3) Damaged();
    page_ = std::move(following);
    position_ = 0;
    CheckPage();
  }

  TOstrakCursorCore& cursor_;
  TPageRef page_;
  uint32_t position_ = 0;
  std::unordered_set<uint32_t> visited_;
};

void TOstrakCursorCore::ReadTextIndexParams() {
  StopWords->SetLocaleID(LocaleID);
  StopWords->Clear();
  SpaceChars = TOstrakCharSet{};
  IncludeChars = TOstrakCharSet{};
  Bracketed([&] {
    TTextParamReader reader(*this);
    if (!reader.Start()) {
      Engine().GetDefaultTextIndexParams(*StopWords, SpaceChars, IncludeChars);
      return;
    }
    const uint32_t count = reader.U32();
    // Each word takes at least its length's four bytes: a count the file's
    // pages cannot hold is damage, found before any word is read.
    if (static_cast<int32_t>(count) < 0 ||
        uint64_t{count} * 4 > uint64_t{table_->GetIndexPageCount()} * reader.Writable())
      RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    std::vector<uint8_t> word;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t length = reader.U32();
      if (length > reader.Writable()) RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
      word.resize(length);
      reader.Bytes(length, word.data());
      StopWords->Add(std::string(word.begin(), word.end()));
    }
    for (TOstrakCharSet* set : {&SpaceChars, &IncludeChars}) {
      const uint32_t length = reader.U32();
      if (length > kSetSize) RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
      reader.Bytes(length, set->Bits);
    }
  });
  TextParamsChanged = false;
}

void TOstrakCursorCore::LoadTextIndexParams() {
  if (TextParamsLoaded) return;
  if (IsRemote())
    ReadRemoteTextIndexParams();
  else
    ReadTextIndexParams();
  TextParamsLoaded = true;
}

const TOstrakLocaleStringList& TOstrakCursorCore::GetTextIndexStopWords() {
  LoadTextIndexParams();
  return *StopWords;
}

void TOstrakCursorCore::GetTextIndexSpaceChars(TOstrakCharSet& set) {
  LoadTextIndexParams();
  set = SpaceChars;
}

void TOstrakCursorCore::GetTextIndexIncludeChars(TOstrakCharSet& set) {
  LoadTextIndexParams();
  set = IncludeChars;
}

void TOstrakCursorCore::SetTextIndexParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                       const TOstrakCharSet& includeChars) {
  StopWords->SetLocaleID(LocaleID);
  StopWords->Clear();
  if (stopWords != nullptr) StopWords->AssignTexts(*stopWords);
  SpaceChars = spaceChars;
  IncludeChars = includeChars;
  TextParamsChanged = true;
  // What was set is what the table now has: no read may replace it.
  TextParamsLoaded = true;
}

// Writing.

std::vector<std::vector<uint8_t>> TOstrakCursorCore::TextParamPages() const {
  const uint32_t writable = GetIndexPageDataSize();
  std::vector<std::vector<uint8_t>> pages(1, std::vector<uint8_t>(writable, 0));
  uint32_t position = 0;
  auto put = [&](const void* bytes, uint32_t n) {
    if (position + n > writable) {
      pages.emplace_back(writable, 0);
      position = 0;
    }
    if (n > 0) std::memcpy(pages.back().data() + position, bytes, n);
    position += n;
  };
  auto putU32 = [&](uint32_t v) {
    uint8_t b[4];
    SetLE32(b, v);
    put(b, 4);
  };
  putU32(static_cast<uint32_t>(StopWords->Count()));
  for (int i = 0; i < StopWords->Count(); ++i) {
    const std::string& word = StopWords->Strings(i);
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(word.size()), writable);
    putU32(length);
    put(word.data(), length);
  }
  for (const TOstrakCharSet* set : {&SpaceChars, &IncludeChars}) {
    const uint32_t length = std::min<uint32_t>(kSetSize, writable);
    putU32(length);
    put(set->Bits, length);
  }
  return pages;
}

void TOstrakCursorCore::SaveTextIndexParams() {
  if (!TextParamsChanged) return;
  TextParamsChanged = false;
  if (!IsOpenNow() || IsRemote() || ReadOnly) return;
  const std::vector<std::vector<uint8_t>> images = TextParamPages();
  // Called by Close, when the cursor has no position left to rebuild: the
  // table's write lock is taken without the view's rebuild.
  const bool locked = !Exclusive && !parts_->table.FilesReadOnly() && !table_->InTrans();
  if (locked) table_->WriteLock();
  try {
    TChangeScope scope(*this, false);
    TPageRef page;
    if (!GetTextDataRootPageChecked(page)) {
      NewTextDataPage(page);
      SetTextDataRootPage(page.Number());
      page->SetPageType(kPageTextParams);
      page->ResizeToPage();
    }
    std::unordered_set<uint32_t> visited{page.Number()};
    for (size_t i = 0; i < images.size(); ++i) {
      if (i > 0) {
        TPageRef next;
        const uint32_t n = page->GetNextPage();
        if (n == 0 || n > table_->GetIndexPageCount() || !visited.insert(n).second) {
          // The chain ends here (or leads somewhere it must not): a new page.
          NewTextDataPage(next);
          next->SetPageType(kPageTextParams);
          next->ResizeToPage();
        } else if (!GetTextDataPage(n, next) || next->GetPageType() != kPageTextParams) {
          RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
        }
        page->SetNextPage(next.Number());
        page = std::move(next);
      }
      page->ResizeToPage();
      page->SetData(images[i].data());
    }
    page.Release();
    FlushBuffers(false, false, false, true, false);
    scope.Commit();
  } catch (...) {
    if (locked) Quietly([&] { table_->WriteUnlock(); });
    TextParamsChanged = true;
    throw;
  }
  if (locked) table_->WriteUnlock();
}

}  // namespace ostrak
