// TOstrakJournalFile: the file under a table journal or a master journal.
//
// What it keeps and which rules hold:
// - A journal file is made new, never over an existing name, with the
//   permission bits its caller gives (those of the table it protects), so an
//   account that may open the table may also roll its journal back.
// - Its writer holds an open-file-description lock on OwnerLockByte for as
//   long as it uses the file. The lock goes with the descriptor, so it is free
//   exactly when the writer closed the file or its process is gone; another
//   opener that gets the lock knows nobody writes the journal any more.
// - Bytes are only appended; reads are positioned. Paths are engine text and
//   become UTF-8 only here, on their way to the system.
// - Nothing here raises: failures are false (errno set); callers raise with
//   their table's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrak {

class TOstrakJournalFile {
 public:
  // Far past any journal's bytes.
  static constexpr uint64_t OwnerLockByte = uint64_t{1} << 62;
  // The mode of a new file that replaces none: 0666 less the umask.
  static constexpr uint32_t NewFileMode = 0xFFFFFFFFu;

  TOstrakJournalFile() = default;
  ~TOstrakJournalFile();
  TOstrakJournalFile(const TOstrakJournalFile&) = delete;
  TOstrakJournalFile& operator=(const TOstrakJournalFile&) = delete;

  // A new file (refused when the name exists) with its owner lock taken and
  // exactly the permission bits `mode` (NewFileMode: 0666 less the umask).
  bool Create(const std::string& path, uint32_t mode);
  // Create with the path also given in the system's text (SystemPath).
  bool Create(const std::string& path, const std::string& systemPath, uint32_t mode);
  // An existing file for reading and writing; false when missing.
  bool Open(const std::string& path);
  // Takes the owner lock; false while another holder has it.
  bool TakeOwnerLock();
  bool Append(const void* bytes, size_t count);
  // Appends the pieces one after the other, in as few writes as the system
  // takes: the same bytes as an Append of them joined.
  struct TPiece {
    const void* Bytes;
    size_t Count;
  };
  bool AppendPieces(const std::vector<TPiece>& pieces);
  // Bytes read at `offset` (short at the end), -1 on failure.
  int64_t ReadAt(int64_t offset, void* bytes, size_t count) const;
  int64_t Size() const;
  bool Sync();
  // Removes the name; the descriptor (and its lock) stay until Close.
  bool Remove();
  // Gives the open file a new name in its folder, never replacing a file;
  // the descriptor and its owner lock go with it.
  bool RenameTo(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  static bool Exists(const std::string& path);
  // Exists of a path already in the system's text (SystemPath).
  static bool ExistsSystem(const std::string& systemPath);
  static bool RemovePath(const std::string& path);
  // A path (engine text) in the system's text, as the calls above pass it on.
  static std::string SystemPath(const std::string& path);
  // Syncs the folder that holds `path`, so a file made or removed there stays
  // made or removed across a power loss.
  static bool SyncFolderOf(const std::string& path);
  // The folder part of `path` with its trailing "/" ("" when none), and the
  // name after it.
  static std::string FolderOf(const std::string& path);
  static std::string NameOf(const std::string& path);
  // The permission bits of an existing file, else NewFileMode.
  static uint32_t ModeOf(const std::string& path);
  // Opens a new file exactly as Create does, without the owner lock; the
  // descriptor (-1 on failure). For other private files of the engine.
  static int CreateExclusive(const std::string& path, uint32_t mode);
  // Appends the low `bytes` bytes of `value`, little-endian (journal images).
  static void AppendLE(std::vector<uint8_t>& out, uint64_t value, int bytes);

 private:
  // Opens a new file as CreateExclusive, the path in the system's text.
  static int CreateExclusiveSystem(const std::string& systemPath, uint32_t mode);
  // The end of the file as this writer left it: appends go there without
  // asking the system (-1: unknown, asked at the next append).
  int64_t End() const;

  int fd_ = -1;
  std::string path_;
  // path_ in the system's text, made once per open.
  std::string systemPath_;
  int64_t end_ = -1;
};

}  // namespace ostrak
