// Components, collections, string lists and memory streams. Notification
// follows the class library: a component's owner hears of every component
// inserted into or removed from it and passes the news to all it owns;
// components in different owners hear of each other's end through
// FreeNotification.
#include "dbengine/components/datalayer/Classes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLocale.h"

namespace datalayer {

namespace {

// Accepts a letter or underscore followed by letters, digits or underscores: "Table_1" passes,
// "1Table" does not. The casts to unsigned char are needed because the character functions are
// undefined for negative values.
bool IsValidIdent(const std::string& name) {
  if (name.empty()) return false;
  const auto ch = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(ch) || ch == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_';
  });
}

[[noreturn]] void ListIndexError(int index) {
  throw platform::Exception(FormatText(texts::kListIndexError, {std::to_string(index)}));
}

}  // namespace

// The copy is offered to the source: a class that can't read a given source calls this version,
// which asks the source to write itself into the target. If the source has no AssignTo of its own,
// the default one raises. A null source raises at once.
void TPersistent::Assign(const TPersistent* source) {
  if (source != nullptr) {
    source->AssignTo(this);
    return;
  }
  throw platform::Exception(FormatText(texts::kCannotAssign, {"nil", ClassName()}));
}

void TPersistent::AssignTo(TPersistent* dest) const {
  throw platform::Exception(FormatText(texts::kCannotAssign, {ClassName(), dest->ClassName()}));
}

TComponent::TComponent(TComponent* owner) {
  // The owner's insert notice goes out while this object is still being built, so a virtual call
  // on it reaches only TComponent's versions. The name is still empty, so the duplicate check
  // can't fail here.
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Each partner is taken off the list before it is called, and its link back is dropped first, so
  // the loop ends even if the partner changes the links while it handles the notice.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    other->RemoveNotification(this);
    other->Notification(this, opRemove);
  }
  // Owned components go while this list still exists, since each one removes itself from it. The
  // derived parts of this object are already gone, so an overridden Notification no longer hears
  // of these removals.
  DestroyComponents();
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

void TComponent::Destroying() { state_.Include(csDestroying); }

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    delete last;  // its destructor removes it from components_
  }
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && !IsValidIdent(name)) {
    throw platform::Exception(FormatText(texts::kInvalidComponentName, {name}));
  }
  // Names are unique within one owner, ignoring case: "table1" is refused beside "Table1".
  // Changing only the case of a component's own name is allowed, because the search then finds the
  // component itself. Empty names may occur many times.
  if (owner_ != nullptr && !name.empty()) {
    TComponent* other = owner_->FindComponent(name);
    if (other != nullptr && other != this) {
      throw platform::Exception(FormatText(texts::kDuplicateComponentName, {name}));
    }
  }
  name_ = name;
}

// Searches only the directly owned components. An empty name finds nothing, so unnamed components
// never clash.
TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_) {
    if (ostrak::CompareTextIgnoreCase(c->name_, name) == 0) return c;
  }
  return nullptr;
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (owner_ != nullptr && component->owner_ == owner_) return;  // the owner tells both
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) != freeNotifies_.end()) return;
  // The entry must be stored before the call back. A lists B, B lists A, and B's call back to A
  // finds B already listed and stops; without the entry the two would call each other endlessly.
  freeNotifies_.push_back(component);
  component->FreeNotification(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  RemoveNotification(component);
  if (component != nullptr) component->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* component) {
  freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), component),
                      freeNotifies_.end());
}

void TComponent::InsertComponent(TComponent* component) {
  // Leaving the previous owner first also keeps a component that is inserted again into the same
  // owner from being listed twice.
  if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
  if (!component->name_.empty() && FindComponent(component->name_) != nullptr) {
    throw platform::Exception(FormatText(texts::kDuplicateComponentName, {component->name_}));
  }
  components_.push_back(component);
  component->owner_ = this;
  // Sent after joining, so the new component is among those told.
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // Sent before the component leaves the list, so it also hears of its own removal and drops its
  // links to the siblings that are told.
  Notification(component, opRemove);
  components_.erase(std::remove(components_.begin(), components_.end(), component),
                    components_.end());
  component->owner_ = nullptr;
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  // Drops the link in both directions, so neither side later notifies a component that is gone.
  if (operation == opRemove && component != nullptr) RemoveFreeNotification(component);
  // A copy: a component told of a removal may remove others.
  const std::vector<TComponent*> owned = components_;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    // An earlier recipient may have deleted this one. Only the pointer is compared, and it is used
    // only if it is still in the live list.
    if (std::find(components_.begin(), components_.end(), *it) != components_.end()) {
      (*it)->Notification(component, operation);
    }
  }
}

void TComponent::BeginLoading() {
  state_.Include(csLoading).Include(csReading);
}

void TComponent::EndLoading() {
  // The flags are cleared before Loaded runs, so an override sees the component as no longer
  // loading.
  state_.Exclude(csReading).Exclude(csLoading);
  Loaded();
}

void TComponent::Loaded() {}

// Collection items.

TCollectionItem::~TCollectionItem() = default;

// The position is searched for each time rather than stored, so moves and deletions need no
// renumbering. The answer is -1 for an item outside a collection.
int TCollectionItem::Index() const {
  if (collection_ == nullptr) return -1;
  const auto& items = collection_->items_;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].get() == this) return static_cast<int>(i);
  }
  return -1;
}

void TCollectionItem::SetIndex(int index) {
  const int current = Index();
  if (current < 0 || index == current) return;
  // MoveItem clamps the target: index 99 among three items means 2. The null item in the notice
  // that follows stands for the whole collection, since the neighbours shift too.
  collection_->MoveItem(current, index);
  Changed(true);
}

void TCollectionItem::Changed(bool allItems) {
  if (collection_ == nullptr) return;
  // Within an update block only the fact of a change is kept. EndUpdate later reports the whole
  // collection, even if a single item changed.
  if (collection_->updateCount_ != 0) {
    collection_->changedInUpdate_ = true;
    return;
  }
  collection_->Update(allItems ? nullptr : this);
}

TPersistent* TCollectionItem::GetOwner() const { return collection_; }

TCollection::TCollection() = default;

// Items go from last to first, each announced while it still exists. Derived parts are already
// destroyed here, so an overridden Notify is not reached.
TCollection::~TCollection() {
  updateCount_ = 1;  // no Update calls while the items go
  while (!items_.empty()) {
    Notify(items_.back().get(), cnDeleting);
    items_.pop_back();
  }
}

std::unique_ptr<TCollectionItem> TCollection::NewItem() {
  return std::make_unique<TCollectionItem>();
}

TCollectionItem* TCollection::Add() { return AddItem(NewItem()); }

TCollectionItem* TCollection::AddItem(std::unique_ptr<TCollectionItem> item) {
  TCollectionItem* raw = item.get();
  // Ids only count up and are not given again after a deletion, so an id still finds its item when
  // its index has changed.
  raw->id_ = nextId_++;
  // Named before it joins, so that the add stays one change notice.
  SetItemName(raw);
  raw->collection_ = this;
  items_.push_back(std::move(item));
  Notify(raw, cnAdded);
  Changed();
  return raw;
}

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count()) ListIndexError(index);
  // The item is appended and then moved, and the update block joins both into one notice.
  // Inserting at 1 among three items adds at 3 and moves to 1; the old items 1 and 2 become 2 and
  // 3.
  BeginUpdate();
  TCollectionItem* item = Add();
  MoveItem(Count() - 1, index);
  EndUpdate();
  return item;
}

void TCollection::Delete(int index) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  // The notice comes first, while the item is alive and still has its index; erasing destroys it.
  Notify(items_[index].get(), cnDeleting);
  items_.erase(items_.begin() + index);
  Changed();
}

void TCollection::Clear() {
  if (items_.empty()) return;
  // The block turns the many deletions into one Update call. An empty collection returned above
  // without any notice.
  BeginUpdate();
  while (!items_.empty()) Delete(Count() - 1);
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int id) const {
  for (const auto& item : items_) {
    if (item->id_ == id) return item.get();
  }
  return nullptr;
}

void TCollection::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TCollection*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  BeginUpdate();
  try {
    Clear();
    for (int i = 0; i < other->Count(); ++i) Add()->Assign(other->Items(i));
  } catch (...) {
    // The update count must drop on failure too, or later changes would never be reported. The
    // items copied before the exception stay.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::BeginUpdate() { ++updateCount_; }

void TCollection::EndUpdate() {
  // A surplus call is ignored, so the count can't go below zero. With nested blocks only the
  // outermost end reports.
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0 && changedInUpdate_) {
    // The flag is cleared before the call, because an Update that opens and closes a block of its
    // own would otherwise trigger itself again.
    changedInUpdate_ = false;
    Update(nullptr);
  }
}

void TCollection::Update(TCollectionItem*) {}
void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::Changed() {
  if (updateCount_ != 0) {
    changedInUpdate_ = true;
    return;
  }
  Update(nullptr);
}

void TCollection::MoveItem(int from, int to) {
  // The target is the index in the finished list: moving 0 to 2 in A, B, C gives B, C, A. Only the
  // target is clamped; the caller must pass a valid source index.
  to = std::clamp(to, 0, Count() - 1);
  auto item = std::move(items_[from]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(item));
}

// String lists.

void TStringList::Changing() {
  // Fires only outside an update block; BeginUpdate has already announced the changes made within
  // one.
  if (updateCount_ == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (updateCount_ != 0) {
    changedInUpdate_ = true;
    return;
  }
  if (OnChange) OnChange(this);
}

void TStringList::SetStrings(int index, const std::string& text) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  Changing();
  strings_[index] = text;
  Changed();
}

int TStringList::Add(const std::string& text) {
  Insert(Count(), text);
  return Count() - 1;
}

void TStringList::AddStrings(const TStringList& other) {
  const std::vector<std::string> copy = other.strings_;  // other may be this list
  BeginUpdate();
  for (const auto& s : copy) Add(s);
  EndUpdate();
}

void TStringList::Insert(int index, const std::string& text) {
  // An index equal to the count is valid and appends, which is how Add uses it.
  if (index < 0 || index > Count()) ListIndexError(index);
  Changing();
  strings_.insert(strings_.begin() + index, text);
  Changed();
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  Changing();
  strings_.erase(strings_.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (strings_.empty()) return;
  Changing();
  strings_.clear();
  Changed();
}

int TStringList::IndexOf(const std::string& text) const {
  for (size_t i = 0; i < strings_.size(); ++i) {
    if (ostrak::CompareTextIgnoreCase(strings_[i], text) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Every line gets a line feed, the last one too: "a" and "b" give "a\nb\n", which SetText splits
// back into the same two lines.
std::string TStringList::Text() const {
  std::string text;
  for (const auto& s : strings_) {
    text += s;
    text += '\n';
  }
  return text;
}

void TStringList::SetText(const std::string& text) {
  BeginUpdate();
  Changing();
  strings_.clear();
  size_t start = 0;
  // CR, LF and CR LF each end a line. An end mark at the very end adds no empty line, while
  // "a\n\nb" gives "a", an empty line and "b".
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    strings_.push_back(text.substr(start, end - start));
    // Steps over the LF of a CR LF pair, which would otherwise count as an empty line.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  // The strings were changed directly, without Changed, so the flag is set by hand; EndUpdate
  // needs it to fire OnChange.
  changedInUpdate_ = true;
  EndUpdate();
}

void TStringList::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TStringList*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Assigning a list to itself fires no events.
  if (other == this) return;
  BeginUpdate();
  Changing();
  strings_ = other->strings_;
  changedInUpdate_ = true;
  EndUpdate();
}

void TStringList::BeginUpdate() {
  // Must come before the count rises, as Changing is silent within a block.
  if (updateCount_ == 0) Changing();
  ++updateCount_;
}

void TStringList::EndUpdate() {
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0 && changedInUpdate_) {
    changedInUpdate_ = false;
    if (OnChange) OnChange(this);
  }
}

// Streams.

int64_t TStream::Size() {
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  // Measuring moves to the end, so the caller's position is put back.
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A short read raises, though the bytes that were read are already in the buffer. A count of 0
  // doesn't touch the stream.
  if (count != 0 && Read(buffer, count) != count) throw platform::Exception(texts::kStreamRead);
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw platform::Exception(texts::kStreamWrite);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 means the whole source from its start; any other count copies from the source's
  // current position.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::vector<uint8_t> chunk(64 * 1024);
  int64_t left = count;
  while (left > 0) {
    // Copies in pieces of at most 65536 bytes: 150000 bytes go as 65536, 65536 and 18928. If the
    // source ends early, ReadBuffer raises and the pieces already written stay.
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const auto size = static_cast<int64_t>(data_.size());
  if (count <= 0 || position_ < 0 || position_ >= size) return 0;
  // Near the end only the rest is read: with 10 bytes, position 8 and a count of 5, the result is
  // 2.
  const int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  int64_t end = 0;
  if (count <= 0 || position_ < 0 || __builtin_add_overflow(position_, count, &end)) return 0;
  // Writing past the end fills the gap with zeros: 3 bytes at position 10 of a 4-byte stream make
  // it 13 long, with bytes 4 to 9 zero. A negative position or an end beyond 64 bits was refused
  // above with 0.
  if (end > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(end));
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  // The base stays 0 for soBeginning. The resulting position is not limited to the data, and it
  // may be negative or past the end; Read and Write check for that.
  int64_t base = 0;
  if (origin == soCurrent) base = position_;
  if (origin == soEnd) base = static_cast<int64_t>(data_.size());
  // A position past the 64-bit range saturates; reads there find nothing.
  if (__builtin_add_overflow(base, offset, &position_)) position_ = offset < 0 ? INT64_MIN : INT64_MAX;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  // A negative size counts as 0. Shrinking pulls a position past the new end back to it; growing
  // leaves the position where it was.
  data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  position_ = std::min(position_, static_cast<int64_t>(data_.size()));
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

}  // namespace datalayer
