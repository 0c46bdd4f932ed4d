// The server configuration's file (TOstrakServerConfiguration load and save).
//
// File: an i64 format version in the clear, then the body. From version
// 40000 the body is compressed (level 9) and then enciphered with the key
// of the configuration password, whole 8-byte blocks from its start (a
// shorter tail stays as it is); below 40000 it is neither, and its texts are
// scrambled short texts. Numbers are little-endian; a text is a u32 length
// and its bytes. Items follow in sorted order.
//
// Reading trusts nothing in the file: every length and count is checked
// against the bytes that remain before anything is allocated or read, the
// inflated body is capped, and any fault makes the whole file unreadable
// (nothing of it is kept). Writing never touches the file in place: the new
// image is written whole into a private file of the folder and synced, the
// current file takes a second name there (or, where the file system has
// none, is copied and synced), the two are exchanged with the ".scb" copy
// and the file, then the folder is synced; a failure at any step leaves the
// old file as it was.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "dbengine/core/EngineManager.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/storage/PrivateFiles.h"
#include "dbengine/storage/ServerPaths.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "platform/TextEncoding.h"

namespace ostrak {

namespace {

// Version thresholds of the body's optional parts.
constexpr int64_t kFirstPackedVersion = 40000;
constexpr int64_t kProceduresAfterVersion = 40400;
constexpr int64_t kConfigUserLimitVersion = 40900;
constexpr int64_t kDatabaseDescriptionVersion = 42200;
constexpr int64_t kProcedureDescriptionVersion = 42300;

// The seeds of the old layout's scrambled texts.
constexpr uint8_t kOldLayoutSeedLow = 0x4B;
constexpr uint8_t kOldLayoutSeedHigh = 0xA7;

// No configuration comes near this; a bigger file or body is not one.
constexpr size_t kMaxImageBytes = 64u << 20;

// Smallest encodings of one record, name included, for the count checks.
constexpr size_t kTextMin = 4;
constexpr size_t kEntryMin = kTextMin + 4;
constexpr size_t kEventMin = 2 * kTextMin + 66;
constexpr size_t kOldEntryMin = 1 + 1;
constexpr size_t kOldUserMin = 4 + 1;
constexpr size_t kOldDatabaseMin = 2 + 4;

struct Unreadable : std::runtime_error {
  Unreadable() : std::runtime_error("The configuration body is damaged") {}
};

// explicit_bzero, which must not be given a null pointer even for no bytes.
void Wipe(void* bytes, size_t size) {
  if (size > 0) explicit_bzero(bytes, size);
}

struct MallocHolder {
  void* Data = nullptr;
  ~MallocHolder() { FreeMemAndNil(Data); }
};

}  // namespace

// The body buffer: appended to by the writer, read from position 0 by the
// reader. A read past the end throws Unreadable. Wiped when freed, since it
// holds password hashes (and clear passwords of older files).
class TOstrakConfigBody {
 public:
  TOstrakConfigBody() = default;
  TOstrakConfigBody(const uint8_t* data, size_t size) : data_(data, data + size) {}
  ~TOstrakConfigBody() { Wipe(data_.data(), data_.size()); }

  const std::vector<uint8_t>& Data() const { return data_; }
  size_t Remaining() const { return data_.size() - position_; }

  void WriteBodyData(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), p, p + n);
  }
  void WriteBodyString(const std::string& text) {
    WriteU32(static_cast<uint32_t>(text.size()));
    WriteBodyData(text.data(), text.size());
  }
  void WriteU8(uint8_t v) { WriteBodyData(&v, 1); }
  void WriteU16(uint16_t v) {
    uint8_t b[2];
    SetLE16(b, v);
    WriteBodyData(b, 2);
  }
  void WriteU32(uint32_t v) {
    uint8_t b[4];
    SetLE32(b, v);
    WriteBodyData(b, 4);
  }
  void WriteF64(double v) {
    uint8_t b[8];
    SetLEDouble(b, v);
    WriteBodyData(b, 8);
  }

  const uint8_t* ReadBodyData(size_t n) {
    if (n > Remaining()) throw Unreadable();
    const uint8_t* p = data_.data() + position_;
    position_ += n;
    return p;
  }
  void ReadBodyString(std::string& text) {
    const uint32_t n = ReadU32();
    const uint8_t* p = ReadBodyData(n);
    text.assign(reinterpret_cast<const char*>(p), n);
  }
  // Old layout: a u8 length and scrambled characters.
  void ReadShortText(std::string& text) {
    const uint8_t n = ReadU8();
    const uint8_t* p = ReadBodyData(n);
    text.assign(reinterpret_cast<const char*>(p), n);
    if (n > 0) ScrambleBuffer(text.data(), n, kOldLayoutSeedLow, kOldLayoutSeedHigh);
  }
  uint8_t ReadU8() { return *ReadBodyData(1); }
  uint16_t ReadU16() { return GetLE16(ReadBodyData(2)); }
  uint32_t ReadU32() { return GetLE32(ReadBodyData(4)); }
  double ReadF64() { return GetLEDouble(ReadBodyData(8)); }
  // A record count no larger than the records that could still follow.
  uint32_t ReadCount(size_t smallestRecord) {
    const uint32_t n = ReadU32();
    if (n > Remaining() / smallestRecord) throw Unreadable();
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

namespace {

void ReadName(TOstrakConfigBody& body, bool oldLayout, std::string& text) {
  if (oldLayout)
    body.ReadShortText(text);
  else
    body.ReadBodyString(text);
}

void ReadTexts(TOstrakConfigBody& body, std::vector<std::string>& texts, bool oldLayout) {
  const uint32_t count = body.ReadCount(oldLayout ? 1 : kTextMin);
  for (uint32_t i = 0; i < count; ++i) {
    std::string text;
    ReadName(body, oldLayout, text);
    texts.push_back(std::move(text));
  }
}

void WriteTexts(TOstrakConfigBody& body, const std::vector<std::string>& texts) {
  body.WriteU32(static_cast<uint32_t>(texts.size()));
  for (const auto& text : texts) body.WriteBodyString(text);
}

void ReadLimitFields(TOstrakConfigBody& body, TOstrakConfigServerSettings& s) {
  s.RejectNewLogins = body.ReadU8() != 0;
  s.MaxConnections = body.ReadU16();
  s.ConnectionTimeout = body.ReadU16();
  s.DeadSessionCheckInterval = body.ReadU16();
  s.DeadSessionExpiry = body.ReadU16();
  s.MaxDeadSessions = body.ReadU16();
}

// Reads `count` named records into the list; a name already present keeps
// its first record.
template <class T, class ReadRecord>
void ReadItems(TOstrakConfigBody& body, size_t smallestRecord, TOstrakConfigList<T>& list, bool oldLayout,
               ReadRecord readRecord) {
  const uint32_t count = body.ReadCount(smallestRecord);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    ReadName(body, oldLayout, name);
    auto item = std::make_unique<T>();
    readRecord(*item);
    list.emplace(std::move(name), std::move(item));
  }
}

template <class T>
void WriteItems(TOstrakConfigBody& body, const TOstrakConfigList<T>& list) {
  body.WriteU32(static_cast<uint32_t>(list.size()));
  for (const auto& [name, item] : list) {
    body.WriteBodyString(name);
    item->SaveToBody(body);
  }
}

}  // namespace

// ---------------------------------------------------------------- records

void TOstrakConfigUser::LoadFromBody(TOstrakConfigBody& body, int64_t version) {
  body.ReadBodyString(FullName);
  body.ReadBodyString(Password);
  body.ReadBodyString(Description);
  IsAdministrator = body.ReadU8() != 0;
  MaxConnections = version >= kConfigUserLimitVersion ? body.ReadU16() : 100;
}

void TOstrakConfigUser::LoadOldLayout(TOstrakConfigBody& body) {
  body.ReadShortText(FullName);
  body.ReadShortText(Password);
  body.ReadShortText(Description);
  IsAdministrator = body.ReadU8() != 0;
  MaxConnections = 100;
}

void TOstrakConfigUser::SaveToBody(TOstrakConfigBody& body) const {
  body.WriteBodyString(FullName);
  body.WriteBodyString(Password);
  body.WriteBodyString(Description);
  body.WriteU8(IsAdministrator ? 1 : 0);
  body.WriteU16(MaxConnections);
}

void TOstrakConfigRightsItem::LoadUsers(TOstrakConfigBody& body) {
  ReadItems(body, kEntryMin, Users, false,
            [&](TOstrakConfigRightsEntry& entry) { entry.Rights = body.ReadU32(); });
}

void TOstrakConfigRightsItem::SaveUsers(TOstrakConfigBody& body) const {
  body.WriteU32(static_cast<uint32_t>(Users.size()));
  for (const auto& [name, entry] : Users) {
    body.WriteBodyString(name);
    body.WriteU32(entry->Rights);
  }
}

void TOstrakConfigDatabase::LoadFromBody(TOstrakConfigBody& body, int64_t version) {
  if (version >= kDatabaseDescriptionVersion) body.ReadBodyString(Description);
  body.ReadBodyString(Directory);
  LoadUsers(body);
}

void TOstrakConfigDatabase::LoadOldLayout(TOstrakConfigBody& body) {
  body.ReadShortText(Directory);
  ReadItems(body, kOldEntryMin, Users, true,
            [&](TOstrakConfigRightsEntry& entry) { entry.Rights = body.ReadU8(); });
}

void TOstrakConfigDatabase::SaveToBody(TOstrakConfigBody& body) const {
  body.WriteBodyString(Description);
  body.WriteBodyString(Directory);
  SaveUsers(body);
}

void TOstrakConfigProcedure::LoadFromBody(TOstrakConfigBody& body, int64_t version) {
  if (version >= kProcedureDescriptionVersion) body.ReadBodyString(Description);
  LoadUsers(body);
}

void TOstrakConfigProcedure::SaveToBody(TOstrakConfigBody& body) const {
  body.WriteBodyString(Description);
  SaveUsers(body);
}

void TOstrakConfigEvent::LoadFromBody(TOstrakConfigBody& body) {
  body.ReadBodyString(Description);
  TOstrakConfigEventSchedule& s = Schedule;
  s.RunKind = body.ReadU8();
  s.StartDate = body.ReadF64();
  s.EndDate = body.ReadF64();
  s.StartTime = body.ReadF64();
  s.EndTime = body.ReadF64();
  s.Interval = body.ReadU16();
  body.ReadBodyData(2);  // the echo of Sunday and Monday
  std::memcpy(s.Weekdays.data(), body.ReadBodyData(s.Weekdays.size()), s.Weekdays.size());
  s.MonthDay = body.ReadU8();
  s.MonthWeekday = body.ReadU8();
  std::memcpy(s.Months.data(), body.ReadBodyData(s.Months.size()), s.Months.size());
  LastRun = body.ReadF64();
}

void TOstrakConfigEvent::SaveToBody(TOstrakConfigBody& body) const {
  body.WriteBodyString(Description);
  const TOstrakConfigEventSchedule& s = Schedule;
  body.WriteU8(s.RunKind);
  body.WriteF64(s.StartDate);
  body.WriteF64(s.EndDate);
  body.WriteF64(s.StartTime);
  body.WriteF64(s.EndTime);
  // The interval's field is 4 bytes wide; its upper half repeats the first
  // two weekday flags, as every older file has it.
  body.WriteU16(s.Interval);
  body.WriteBodyData(s.Weekdays.data(), 2);
  body.WriteBodyData(s.Weekdays.data(), s.Weekdays.size());
  body.WriteU8(s.MonthDay);
  body.WriteU8(s.MonthWeekday);
  body.WriteBodyData(s.Months.data(), s.Months.size());
  body.WriteF64(LastRun);
}

// ---------------------------------------------------------------- body

void TOstrakServerConfiguration::ReadBody(TOstrakConfigBody& body, int64_t version, Contents& into) {
  ReadTexts(body, into.Settings.AllowedAddresses, false);
  ReadTexts(body, into.Settings.BlockedAddresses, false);
  ReadLimitFields(body, into.Settings);
  body.ReadBodyString(into.Settings.TempDirectory);
  const size_t userMin = 4 * kTextMin + 1 + (version >= kConfigUserLimitVersion ? 2 : 0);
  ReadItems(body, userMin, into.Users, false, [&](TOstrakConfigUser& u) { u.LoadFromBody(body, version); });
  const size_t databaseMin = 3 * kTextMin + (version >= kDatabaseDescriptionVersion ? kTextMin : 0);
  ReadItems(body, databaseMin, into.Databases, false,
            [&](TOstrakConfigDatabase& d) { d.LoadFromBody(body, version); });
  if (version > kProceduresAfterVersion) {
    const size_t procedureMin = 2 * kTextMin + (version >= kProcedureDescriptionVersion ? kTextMin : 0);
    ReadItems(body, procedureMin, into.Procedures, false,
              [&](TOstrakConfigProcedure& p) { p.LoadFromBody(body, version); });
  }
  ReadItems(body, kEventMin, into.Events, false, [&](TOstrakConfigEvent& e) { e.LoadFromBody(body); });
}

void TOstrakServerConfiguration::ReadOldLayout(TOstrakConfigBody& body, Contents& into) {
  ReadTexts(body, into.Settings.AllowedAddresses, true);
  ReadTexts(body, into.Settings.BlockedAddresses, true);
  ReadLimitFields(body, into.Settings);
  body.ReadShortText(into.Settings.TempDirectory);
  ReadItems(body, kOldUserMin, into.Users, true, [&](TOstrakConfigUser& u) { u.LoadOldLayout(body); });
  ReadItems(body, kOldDatabaseMin, into.Databases, true,
            [&](TOstrakConfigDatabase& d) { d.LoadOldLayout(body); });
}

void TOstrakServerConfiguration::WriteBody(TOstrakConfigBody& body) {
  TOstrakConfigServerSettings limits;
  this->ReadLimits(limits);
  WriteTexts(body, contents_.Settings.AllowedAddresses);
  WriteTexts(body, contents_.Settings.BlockedAddresses);
  body.WriteU8(limits.RejectNewLogins ? 1 : 0);
  body.WriteU16(limits.MaxConnections);
  body.WriteU16(limits.ConnectionTimeout);
  body.WriteU16(limits.DeadSessionCheckInterval);
  body.WriteU16(limits.DeadSessionExpiry);
  body.WriteU16(limits.MaxDeadSessions);
  body.WriteBodyString(contents_.Settings.TempDirectory);
  WriteItems(body, contents_.Users);
  WriteItems(body, contents_.Databases);
  WriteItems(body, contents_.Procedures);
  WriteItems(body, contents_.Events);
}

// ---------------------------------------------------------------- image

bool TOstrakServerConfiguration::ReadImage(const std::vector<uint8_t>& image, Contents& into) {
  if (image.size() < 8 || image.size() > kMaxImageBytes + 8) return false;
  const auto version = static_cast<int64_t>(GetLE64(image.data()));
  try {
    if (version < kFirstPackedVersion) {
      TOstrakConfigBody body(image.data() + 8, image.size() - 8);
      ReadOldLayout(body, into);
      return true;
    }
    std::vector<uint8_t> sealed(image.begin() + 8, image.end());
    engine_.DecryptBuffer(configPassword_->KeySchedule, sealed.data(), static_cast<int32_t>(sealed.size()));
    MallocHolder plain;
    int32_t plainBytes = 0;
    engine_.DecompressBuffer(sealed.data(), static_cast<int32_t>(sealed.size()), plain.Data, plainBytes,
                             kMaxImageBytes);
    Wipe(sealed.data(), sealed.size());
    TOstrakConfigBody body(static_cast<const uint8_t*>(plain.Data), static_cast<size_t>(plainBytes));
    Wipe(plain.Data, static_cast<size_t>(plainBytes));
    ReadBody(body, version, into);
    return true;
  } catch (const std::exception&) {
    // Damaged, truncated, or sealed with another password: the caller
    // reports the file as unreadable.
    return false;
  }
}

std::vector<uint8_t> TOstrakServerConfiguration::BuildImage() {
  TOstrakConfigBody body;
  WriteBody(body);
  MallocHolder packed;
  int32_t packedBytes = 0;
  engine_.CompressBuffer(body.Data().data(), static_cast<int32_t>(body.Data().size()), 9, packed.Data,
                         packedBytes);
  std::vector<uint8_t> image(8 + static_cast<size_t>(packedBytes));
  SetLE64(image.data(), static_cast<uint64_t>(ServerConfigVersion));
  if (packedBytes > 0) std::memcpy(image.data() + 8, packed.Data, static_cast<size_t>(packedBytes));
  engine_.EncryptBuffer(configPassword_->KeySchedule, image.data() + 8, packedBytes);
  return image;
}

bool TOstrakServerConfiguration::LoadFromImage(const std::vector<uint8_t>& image) {
  TOstrakCriticalSectionGuard guard(lock_);
  Contents contents;
  if (!ReadImage(image, contents)) return false;
  Adopt(contents);
  return true;
}

std::vector<uint8_t> TOstrakServerConfiguration::SaveToImage() {
  TOstrakCriticalSectionGuard guard(lock_);
  return BuildImage();
}

// ---------------------------------------------------------------- file

namespace {

// The whole content of an open file, at most `limit` bytes; false when it
// cannot be read or is longer.
bool ReadWhole(int32_t handle, size_t limit, std::vector<uint8_t>& bytes) {
  const int64_t size = OsSeekFile(handle, 2, 0);
  if (size < 0 || static_cast<uint64_t>(size) > limit || OsSeekFile(handle, 0, 0) != 0) return false;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t n = OsReadFile(handle, bytes.data() + done, static_cast<int32_t>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void RaiseOsError(const std::string& what, const std::string& name) {
  throw std::runtime_error(what + " " + name + ": " + OsErrorMessage(OsGetLastError()));
}

// Writes the bytes into the (new, empty) private file and makes them durable.
void WritePrivateFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const int32_t handle = OsOpenFile(name, false, true, false, false);
  if (handle < 0) RaiseOsError("Cannot open", name);
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const int32_t n = OsWriteFile(handle, bytes.data() + done, static_cast<int32_t>(bytes.size() - done));
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && OsFlushFile(handle);
  if (!ok) {
    const uint32_t error = OsGetLastError();
    OsCloseFile(handle);
    throw std::runtime_error("Cannot write " + name + ": " + OsErrorMessage(error));
  }
  OsCloseFile(handle);
}

// Makes `name` (an empty private file) a second name of `existing`; false,
// with `name` still there, where the file system refuses.
bool LinkInPlaceOf(const std::string& existing, const std::string& name) {
  const std::string target = platform::Cp1252ToUtf8(name);
  if (::unlink(target.c_str()) != 0) return false;
  if (::link(platform::Cp1252ToUtf8(existing).c_str(), target.c_str()) == 0) return true;
  // Put the empty file back, so the caller's copy has its file to fill.
  const int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  return false;
}

// Closes the handle it holds unless the swap has taken it.
struct HeldFile {
  int32_t Handle = -1;
  ~HeldFile() {
    if (Handle >= 0) OsCloseFile(Handle);
  }
};

}  // namespace

std::string TOstrakServerConfiguration::GetBackupFileName() {
  TOstrakCriticalSectionGuard guard(lock_);
  const std::string ext = ".scf";
  const bool hasExt = fileName_.size() >= ext.size() &&
                      CompareTextIgnoreCase(fileName_.substr(fileName_.size() - ext.size()), ext) == 0;
  return (hasExt ? fileName_.substr(0, fileName_.size() - ext.size()) : fileName_) + ".scb";
}

bool TOstrakServerConfiguration::ReadFile(std::vector<uint8_t>& image) {
  HeldFile file;
  file.Handle = OsOpenFile(fileName_, true, true, false, false);
  return file.Handle >= 0 && ReadWhole(file.Handle, kMaxImageBytes + 8, image);
}

void TOstrakServerConfiguration::WriteFile(const std::vector<uint8_t>& image, const std::string& fileName,
                                           const std::string& backupName) {
  const std::string folder = FolderOf(fileName);
  const std::string prefix = NameOf(fileName) + ".";
  TOstrakPrivateFiles privateFiles(engine_, false);
  const std::string fresh = TOstrakPrivateFiles::Create(engine_, folder, prefix, 0600, false);
  if (fresh.empty()) RaiseOsError("Cannot create a file in", folder);
  privateFiles.Add(fresh);
  WritePrivateFile(fresh, image);
  if (OnSaveStep) OnSaveStep("written");

  HeldFile current;
  if (OsFileExists(fileName)) {
    // Held alone while the previous version is taken: a file another
    // process has open is not replaced.
    current.Handle = OsOpenFile(fileName, true, true, false, false);
    if (current.Handle < 0) RaiseOsError("Cannot read", fileName);
    const std::string backup = TOstrakPrivateFiles::Create(engine_, folder, prefix, 0600, false);
    if (backup.empty()) RaiseOsError("Cannot create a file in", folder);
    privateFiles.Add(backup);
    // The previous version stays as it is, under a second name: its bytes
    // were synced when they were written. A copy (written and synced) only
    // where the file system has no second names.
    if (!LinkInPlaceOf(fileName, backup)) {
      std::vector<uint8_t> previous;
      if (!ReadWhole(current.Handle, SIZE_MAX, previous)) RaiseOsError("Cannot read", fileName);
      WritePrivateFile(backup, previous);
    }
    // The second name is the held file itself: let it go before the names
    // move.
    OsCloseFile(current.Handle);
    current.Handle = -1;
    int32_t noHold = -1;
    if (!TOstrakPrivateFiles::SwapIn(backup, backupName, noHold)) RaiseOsError("Cannot replace", backupName);
    privateFiles.Forget(backup);
  }
  if (!TOstrakPrivateFiles::SwapIn(fresh, fileName, current.Handle)) RaiseOsError("Cannot replace", fileName);
  privateFiles.Forget(fresh);
  TOstrakPrivateFiles::SyncFolder(folder);
}

void TOstrakServerConfiguration::Log(uint8_t eventType, const std::string& message) {
  if (log_) log_(eventType, ConfigLogCategory, message);
}

bool TOstrakServerConfiguration::LoadServerConfiguration() {
  TOstrakCriticalSectionGuard guard(lock_);
  modified_ = false;
  unreadable_ = false;
  if (!OsFileExists(fileName_)) {
    SetDefaultServerConfiguration();
    return true;
  }
  std::vector<uint8_t> image;
  Contents contents;
  if (!ReadFile(image) || !ReadImage(image, contents)) {
    // Fail closed: defaults here would bring back the built-in administrator
    // and open addresses, and the next save would bury the real file.
    Contents empty;
    empty.Settings.TempDirectory = contents_.Settings.TempDirectory;
    Adopt(empty);
    unreadable_ = true;
    Log(ConfigLogError, "Configuration file corrupted or invalid, server not started");
    return false;
  }
  Adopt(contents);
  try {
    if (HashClearPasswords()) {
      Log(ConfigLogInformation, "User passwords of the configuration file are now stored as hashes");
      // Twice, so that the ".scb" copy holds no clear password either.
      Changed();
      SaveServerConfiguration();
      Changed();
      SaveServerConfiguration();
    }
  } catch (const std::exception& error) {
    Log(ConfigLogError, std::string("User passwords could not be stored as hashes - ") + error.what());
  }
  return true;
}

void TOstrakServerConfiguration::SaveServerConfiguration() {
  std::vector<uint8_t> image;
  std::string fileName, backupName;
  uint64_t generation = 0;
  {
    TOstrakCriticalSectionGuard guard(lock_);
    if (!modified_ || unreadable_) return;
    try {
      image = BuildImage();
    } catch (const std::exception& error) {
      Log(ConfigLogError, std::string("Server could not save configuration file to disk - ") + error.what());
      return;
    }
    generation = generation_;
    fileName = fileName_;
    backupName = GetBackupFileName();
  }
  bool onDisk = false;
  {
    std::lock_guard<std::mutex> file(saveLock_);
    if (generation <= writtenGeneration_) {
      onDisk = true;  // a newer image, written meanwhile, holds this change
    } else {
      try {
        WriteFile(image, fileName, backupName);
        writtenGeneration_ = generation;
        onDisk = true;
      } catch (const std::exception& error) {
        Log(ConfigLogError, std::string("Server could not save configuration file to disk - ") + error.what());
      }
    }
  }
  std::fill(image.begin(), image.end(), 0);
  if (!onDisk) return;
  TOstrakCriticalSectionGuard guard(lock_);
  if (generation_ == generation) modified_ = false;
}

}  // namespace ostrak
