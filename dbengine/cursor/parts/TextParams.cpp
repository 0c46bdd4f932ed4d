// TOstrakTextIndex: the full-text parameters of the table (stop words, space
// and include characters), their chain of full-text data pages, and their
// load, replacement and write-back (see TextIndex.h).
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
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/TextIndex.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

constexpr uint32_t kSetSize = sizeof(TOstrakCharSet);

}  // namespace

// The chain's pages: pages of the full-text slot, from its data root on.

bool TOstrakTextIndex::GetTextDataPage(uint32_t number, TPageRef& page) {
  page.Release();
  if (number < 1 || number > core_.table_->GetIndexPageCount()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  TOstrakBuffer* buffer = nullptr;
  if (!core_.table_->GetIndexPage(&core_.face_, kTextIndexSlot, buffer, static_cast<int32_t>(number))) return false;
  page.Reset(core_.table_, static_cast<TOstrakPage*>(buffer));
  return true;
}

void TOstrakTextIndex::NewTextDataPage(TPageRef& page) {
  core_.Tree().TakeIndexPage(static_cast<uint8_t>(kTextIndexSlot), page);
  const TOstrakIndexDesc& d = core_.table_->GetIndexDef(kTextIndexSlot);
  page->Bind(d.KeySize(), d.Unique() != 0, d.Compression(), d.NoKeyStats() != 0);
}

uint32_t TOstrakTextIndex::GetTextDataRootPage() const {
  return core_.table_->GetIndexDataRootPage(kTextIndexSlot);
}

void TOstrakTextIndex::SetTextDataRootPage(uint32_t page) {
  core_.table_->SetIndexDataRootPage(kTextIndexSlot, page);
}

bool TOstrakTextIndex::GetTextDataRootPageChecked(TPageRef& page) {
  const uint32_t root = GetTextDataRootPage();
  if (root == 0) return false;
  int attempts = 0;
  while (!GetTextDataPage(root, page)) {
    if (++attempts > 3) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  }
  if (page->GetPageType() != kPageTextParams) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return true;
}

// Reading.

class TOstrakTextIndex::TTextParamReader {
 public:
  explicit TTextParamReader(TOstrakTextIndex& text) : text_(text) {}

  bool Start() {
    if (!text_.GetTextDataRootPageChecked(page_)) return false;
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
  uint32_t Writable() const { return text_.core_.TableAccess().GetIndexPageDataSize(); }

 private:
  [[noreturn]] void Damaged() const { text_.core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT); }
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
    while (!text_.GetTextDataPage(next, following))
      if (++attempts > 3) Damaged();
    page_ = std::move(following);
    position_ = 0;
    CheckPage();
  }

  TOstrakTextIndex& text_;
  TPageRef page_;
  uint32_t position_ = 0;
  std::unordered_set<uint32_t> visited_;
};

void TOstrakTextIndex::ReadTextIndexParams() {
  stopWords_->SetLocaleID(core_.LocaleID);
  stopWords_->Clear();
  spaceChars_ = TOstrakCharSet{};
  includeChars_ = TOstrakCharSet{};
  core_.Bracketed([&] {
    TTextParamReader reader(*this);
    if (!reader.Start()) {
      core_.Engine().GetDefaultTextIndexParams(*stopWords_, spaceChars_, includeChars_);
      return;
    }
    const uint32_t count = reader.U32();
    // Each word takes at least its length's four bytes: a count the file's
    // pages cannot hold is damage, found before any word is read.
    if (static_cast<int32_t>(count) < 0 ||
        uint64_t{count} * 4 > uint64_t{core_.table_->GetIndexPageCount()} * reader.Writable())
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    std::vector<uint8_t> word;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t length = reader.U32();
      if (length > reader.Writable()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
      word.resize(length);
      reader.Bytes(length, word.data());
      stopWords_->Add(std::string(word.begin(), word.end()));
    }
    for (TOstrakCharSet* set : {&spaceChars_, &includeChars_}) {
      const uint32_t length = reader.U32();
      if (length > kSetSize) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
      reader.Bytes(length, set->Bits);
    }
  });
  paramsChanged_ = false;
}

// A remote cursor's: the stop words, then each character set as the string
// of its characters.
void TOstrakTextIndex::ReadRemoteTextIndexParams() {
  core_.RemoteCall(REQUEST_TEXTINDEXPARAMS, {}, [&] {
    const uint32_t count = core_.ReadReplyU32();
    // Each word takes at least its length's four bytes.
    if (uint64_t{count} * 4 > core_.RemoteSession().Reply().Header.TotalLength)
      core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
    stopWords_->Clear();
    for (uint32_t i = 0; i < count; ++i) stopWords_->Add(core_.ReadReplyString());
    for (TOstrakCharSet* set : {&spaceChars_, &includeChars_}) {
      *set = TOstrakCharSet{};
      for (char c : core_.ReadReplyString()) set->Include(static_cast<uint8_t>(c));
    }
  });
}

void TOstrakTextIndex::LoadTextIndexParams() {
  if (paramsLoaded_) return;
  if (core_.IsRemote())
    ReadRemoteTextIndexParams();
  else
    ReadTextIndexParams();
  paramsLoaded_ = true;
}

const TOstrakLocaleStringList& TOstrakTextIndex::GetTextIndexStopWords() {
  LoadTextIndexParams();
  return *stopWords_;
}

void TOstrakTextIndex::GetTextIndexSpaceChars(TOstrakCharSet& set) {
  LoadTextIndexParams();
  set = spaceChars_;
}

void TOstrakTextIndex::GetTextIndexIncludeChars(TOstrakCharSet& set) {
  LoadTextIndexParams();
  set = includeChars_;
}

void TOstrakTextIndex::SetTextIndexParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                          const TOstrakCharSet& includeChars) {
  stopWords_->SetLocaleID(core_.LocaleID);
  stopWords_->Clear();
  if (stopWords != nullptr) stopWords_->AssignTexts(*stopWords);
  spaceChars_ = spaceChars;
  includeChars_ = includeChars;
  paramsChanged_ = true;
  // What was set is what the table now has: no read may replace it.
  paramsLoaded_ = true;
}

// Writing.

std::vector<std::vector<uint8_t>> TOstrakTextIndex::TextParamPages() const {
  const uint32_t writable = core_.TableAccess().GetIndexPageDataSize();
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
  putU32(static_cast<uint32_t>(stopWords_->Count()));
  for (int i = 0; i < stopWords_->Count(); ++i) {
    const std::string& word = stopWords_->Strings(i);
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(word.size()), writable);
    putU32(length);
    put(word.data(), length);
  }
  for (const TOstrakCharSet* set : {&spaceChars_, &includeChars_}) {
    const uint32_t length = std::min<uint32_t>(kSetSize, writable);
    putU32(length);
    put(set->Bits, length);
  }
  return pages;
}

void TOstrakTextIndex::SaveTextIndexParams() {
  if (!paramsChanged_) return;
  paramsChanged_ = false;
  if (!core_.IsOpenNow() || core_.ReadOnly) return;
  const std::vector<std::vector<uint8_t>> images = TextParamPages();
  // Called by Close, when the cursor has no position left to rebuild: the
  // table's write lock is taken without the view's rebuild.
  const bool locked = !core_.Exclusive && !core_.TableAccess().FilesReadOnly() && !core_.table_->InTrans();
  if (locked) core_.table_->WriteLock();
  try {
    TOstrakCursorCore::TChangeScope scope(core_, false);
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
        if (n == 0 || n > core_.table_->GetIndexPageCount() || !visited.insert(n).second) {
          // The chain ends here (or leads somewhere it must not): a new page.
          NewTextDataPage(next);
          next->SetPageType(kPageTextParams);
          next->ResizeToPage();
        } else if (!GetTextDataPage(n, next) || next->GetPageType() != kPageTextParams) {
          core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
        }
        page->SetNextPage(next.Number());
        page = std::move(next);
      }
      page->ResizeToPage();
      page->SetData(images[i].data());
    }
    page.Release();
    core_.TableAccess().FlushBuffers(false, false, false, true, false);
    scope.Commit();
  } catch (...) {
    if (locked) Quietly([&] { core_.table_->WriteUnlock(); });
    paramsChanged_ = true;
    throw;
  }
  if (locked) core_.table_->WriteUnlock();
}

void TOstrakTextIndex::SaveAtClose() {
  // A private result deleted by this close is never read again.
  if (paramsChanged_ && !core_.Uncounted && core_.table_ != nullptr && core_.table_->GoesAtNextClose())
    paramsChanged_ = false;
  else
    SaveTextIndexParams();
}

}  // namespace ostrak
