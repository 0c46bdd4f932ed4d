// The runtime classes the dataset layer and the engine components stand on:
// objects with a class name, assignable objects, components in an owner
// tree, collections, string lists and streams.
//
// Invariants:
// - A component owns its components: destroying it marks it csDestroying,
//   tells every component that asked for free notification, and deletes its
//   owned components, last inserted first. Names are unique among the
//   owner's components, compared without regard to case.
// - A collection owns its items; update blocks nest and the last EndUpdate
//   runs one Update(nullptr) when anything changed inside the block.
// - A string list fires OnChange once per outermost update block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/DbTypes.h"

namespace datalayer {

class TObject {
 public:
  virtual ~TObject() = default;
  virtual const char* ClassName() const { return "TObject"; }
};

class TPersistent : public TObject {
 public:
  const char* ClassName() const override { return "TPersistent"; }
  // Takes the source's state: the source's AssignTo when this class cannot;
  // neither knowing the other raises "Cannot assign a %s to a %s".
  virtual void Assign(const TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
  virtual TPersistent* GetOwner() const { return nullptr; }
};

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  const char* ClassName() const override { return "TComponent"; }

  const std::string& Name() const { return name_; }
  // An identifier, unique in the owner ("A component named %s already exists").
  virtual void SetName(const std::string& name);
  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }
  TComponent* FindComponent(const std::string& name) const;
  TComponentState ComponentState() const { return state_; }

  // Tells `component` when this one goes (both ways, as the class library).
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);
  // Moves a component between owners.
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  // Loading from a saved form: BeginLoading sets csLoading and csReading,
  // EndLoading clears them and runs Loaded.
  void BeginLoading();
  void EndLoading();

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  virtual void Loaded();
  // Marks csDestroying; derived destructors call it first so that their
  // overrides see the flag while they take themselves down.
  void Destroying();
  TPersistent* GetOwner() const override { return owner_; }

 private:
  void DestroyComponents();
  void RemoveNotification(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  TComponentState state_;
  std::vector<TComponent*> components_;  // owned
  std::vector<TComponent*> freeNotifies_;
};

class TCollection;

class TCollectionItem : public TPersistent {
 public:
  TCollectionItem() = default;
  ~TCollectionItem() override;
  const char* ClassName() const override { return "TCollectionItem"; }

  TCollection* Collection() const { return collection_; }
  int Index() const;
  void SetIndex(int index);
  int ID() const { return id_; }
  // The name shown for the item: its class name when it has none.
  virtual std::string DisplayName() const { return ClassName(); }

 protected:
  // Tells the collection this item (or, with allItems, every item) changed.
  void Changed(bool allItems);
  TPersistent* GetOwner() const override;

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = 0;
};

enum TCollectionNotification : uint8_t { cnAdded, cnExtracting, cnDeleting };

class TCollection : public TPersistent {
 public:
  TCollection();
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  const char* ClassName() const override { return "TCollection"; }

  int Count() const { return static_cast<int>(items_.size()); }
  TCollectionItem* Items(int index) const { return items_.at(index).get(); }
  // A new item of the collection's item class (NewItem) at the end / at index.
  TCollectionItem* Add();
  TCollectionItem* Insert(int index);
  TCollectionItem* AddItem(std::unique_ptr<TCollectionItem> item);
  void Delete(int index);
  void Clear();
  TCollectionItem* FindItemID(int id) const;
  void Assign(const TPersistent* source) override;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

 protected:
  // The item class's factory; the base makes a plain TCollectionItem.
  virtual std::unique_ptr<TCollectionItem> NewItem();
  // Names an item as it is added; the base names nothing.
  virtual void SetItemName(TCollectionItem* /*item*/) {}
  // Runs outside update blocks after a change (item null: many items).
  virtual void Update(TCollectionItem* item);
  virtual void Notify(TCollectionItem* item, TCollectionNotification action);
  void Changed();

 private:
  friend class TCollectionItem;
  void MoveItem(int from, int to);
  std::vector<std::unique_ptr<TCollectionItem>> items_;
  int updateCount_ = 0;
  bool changedInUpdate_ = false;
  int nextId_ = 0;
};

// A collection that answers its owner (for names and notifications).
class TOwnedCollection : public TCollection {
 public:
  explicit TOwnedCollection(TPersistent* owner) : owner_(owner) {}
  const char* ClassName() const override { return "TOwnedCollection"; }
  TPersistent* Owner() const { return owner_; }

 protected:
  TPersistent* GetOwner() const override { return owner_; }

 private:
  TPersistent* owner_;
};

// A list of texts. IndexOf compares without regard to case.
class TStringList : public TPersistent {
 public:
  const char* ClassName() const override { return "TStringList"; }

  int Count() const { return static_cast<int>(strings_.size()); }
  const std::string& operator[](int index) const { return strings_.at(index); }
  const std::string& Strings(int index) const { return strings_.at(index); }
  void SetStrings(int index, const std::string& text);
  int Add(const std::string& text);
  void AddStrings(const TStringList& other);
  void Insert(int index, const std::string& text);
  void Delete(int index);
  void Clear();
  int IndexOf(const std::string& text) const;
  // The lines joined, each followed by "\n"; setting splits on "\r\n", "\n" or "\r".
  std::string Text() const;
  void SetText(const std::string& text);
  void Assign(const TPersistent* source) override;

  void BeginUpdate();
  void EndUpdate();

  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

 private:
  void Changing();
  void Changed();
  std::vector<std::string> strings_;
  int updateCount_ = 0;
  bool changedInUpdate_ = false;
};

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// A byte stream with 64-bit positions.
class TStream : public TObject {
 public:
  const char* ClassName() const override { return "TStream"; }
  // Up to count bytes; answers the number moved.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t size) = 0;
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // All or raise ("Stream read error" / "Stream write error").
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source (0: all of it from its start).
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
 public:
  const char* ClassName() const override { return "TMemoryStream"; }
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  void Clear();
  const uint8_t* Memory() const { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// An object that saves itself to a stream and loads itself back.
class IStreamPersist {
 public:
  virtual ~IStreamPersist() = default;
  virtual void LoadFromStream(TStream& stream) = 0;
  virtual void SaveToStream(TStream& stream) = 0;
};

}  // namespace datalayer
