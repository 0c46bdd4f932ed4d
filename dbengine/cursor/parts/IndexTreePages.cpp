// TOstrakIndexTree: the page fetches of the index file: pages of a tree
// checked against the file's unit count and the tree's key size before the
// caller trusts them, roots, and the free list pages come from and go back
// to. Rules: IndexTree.h.
//
// Numbers that come from the files (root, child and link pages, free heads)
// are checked against the file's unit count before a fetch: only
// NewIndexPage may append a page.
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/TableAccess.h"

namespace ostrak {

TOstrakIndexTree::TPageRef& TOstrakIndexTree::TPageRef::operator=(TPageRef&& other) noexcept {
  if (this != &other) {
    Release();
    table_ = other.table_;
    page_ = other.page_;
    other.page_ = nullptr;
  }
  return *this;
}

void TOstrakIndexTree::TPageRef::Reset(TOstrakTableManager* table, TOstrakPage* page) {
  Release();
  table_ = table;
  page_ = page;
}

void TOstrakIndexTree::TPageRef::Release() {
  if (page_ != nullptr) table_->ReleaseIndexPage(page_);
  page_ = nullptr;
}

void TOstrakIndexTree::SetFreeIndexPageHead(uint32_t page) {
  core_.table_->SetFreeIndexPageHead(page);
}

bool TOstrakIndexTree::FetchPage(const TIndexDescription& tree, uint32_t number, TPageRef& page) {
  page.Release();
  if (number < 1 || number > core_.table_->GetIndexPageCount())
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  TOstrakBuffer* buffer = nullptr;
  if (!core_.table_->GetIndexPage(&core_.face_, tree.Number, buffer, static_cast<int32_t>(number)))
    return false;
  page.Reset(core_.table_, static_cast<TOstrakPage*>(buffer));
  if (page->KeySize() != tree.KeySize) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return true;
}

bool TOstrakIndexTree::FetchChild(const TIndexDescription& tree, uint32_t number, TPageRef& page) {
  if (!FetchPage(tree, number, page)) return false;
  const uint8_t type = page->GetPageType();
  if ((type != kPageNode && type != kPageLeaf) || page->GetEntryCount() == 0)
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return true;
}

void TOstrakIndexTree::FetchForUpdate(const TIndexDescription& tree, uint32_t number,
                                      TPageRef& page, bool child) {
  // PrepareForUpdate made sure the table cannot change under maintenance.
  if (!FetchPage(tree, number, page)) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const uint8_t type = page->GetPageType();
  if (child && type != kPageNode && type != kPageLeaf)
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  if (type > kPageRootLeaf) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
}

void TOstrakIndexTree::TakeIndexPage(uint8_t slot, TPageRef& page) {
  page.Release();
  const uint32_t count = core_.table_->GetIndexPageCount();
  const uint32_t n = core_.TableAccess().GetNextFreeIndexPage();
  if (n < 1 || n > count + 1) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  TOstrakBuffer* buffer = nullptr;
  if (!core_.table_->GetIndexPage(&core_.face_, slot, buffer, static_cast<int32_t>(n)))
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  page.Reset(core_.table_, static_cast<TOstrakPage*>(buffer));
  uint32_t next = 0;
  if (n <= count) {
    // Only a page FreeIndexPageToList left may come back: a head that names
    // a live page would have it overwritten.
    if (page->GetEntryCount() != 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    next = page->GetNextPage();
    if (next > count) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  }
  SetFreeIndexPageHead(next);
  page->SetEntryCount(0);
  page->SetPrevPage(0);
  page->SetNextPage(0);
}

void TOstrakIndexTree::NewIndexPage(const TIndexDescription& tree, TPageRef& page) {
  TakeIndexPage(tree.Number, page);
  // A page taken back keeps the binding of its first fetch in the cache:
  // bind it to the tree's index through the page's own mutators.
  page->Bind(tree.KeySize, tree.Unique != 0, tree.Compression, tree.NoKeyStats != 0);
  page->ComputeUsedBytes();
}

void TOstrakIndexTree::FreeIndexPageToList(TOstrakPage& page) {
  const uint32_t head = core_.TableAccess().GetNextFreeIndexPage();
  page.SetNextPage(head == core_.table_->GetIndexPageCount() + 1 ? 0 : head);
  page.SetEntryCount(0);
  page.ComputeUsedBytes();
  SetFreeIndexPageHead(static_cast<uint32_t>(page.Number));
}

void TOstrakIndexTree::SetIndexRootPage(const TIndexDescription& tree, uint32_t page) {
  if (tree.Number >= kIndexSlotCount) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  core_.table_->SetIndexRootPage(tree.Number, page);
}

bool TOstrakIndexTree::GetRootPageChecked(const TIndexDescription& tree, TPageRef& page,
                                          bool& retry) {
  retry = false;
  page.Release();
  const uint32_t root = core_.TableAccess().GetIndexRootPage(tree);
  if (root == 0) return false;
  if (!FetchPage(tree, root, page)) {
    retry = true;
    return false;
  }
  const uint8_t type = page->GetPageType();
  if ((type != kPageRootNode && type != kPageRootLeaf) || page->GetEntryCount() == 0)
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return true;
}

std::unique_ptr<TOstrakPage> TOstrakIndexTree::AllocIndexPageBuffer(
    const TIndexDescription& tree) const {
  // A spare of the file's (an earlier cursor's) serves as a new one: a page
  // is cleared all the same, a record zeroed as a new one is.
  std::unique_ptr<TOstrakPage> page(
      static_cast<TOstrakPage*>(core_.table_->IndexFile().NewOrSpareBuffer()));
  page->Clear(tree.Number < kIndexSlotCount ? tree.Number : static_cast<uint8_t>(kPhysicalOrder));
  return page;
}

}  // namespace ostrak
