// The cursor's vocabulary, shared by the face, its core and the engine
// parts that call the cursor: callback types, filter texts, the modes and
// limits of its operations, the descriptions an index is walked by.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "dbengine/core/FieldHelpers.h"
#include "dbengine/storage/IndexPage.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

class TOstrakCursor;
class TOstrakFilter;
class TOstrakExprParser;
class TOstrakExprVerifier;
class TOstrakExprToken;
class TOstrakEngineFunctionTable;
class TOstrakSessionManager;

// The plain function types of the cursor's callbacks (the code word of a
// TOstrakMethodRef); the data word comes first.
using TOstrakSteppedProgressProc = void (*)(void* data, const std::string& step, uint16_t percent);
using TOstrakLogProc = void (*)(void* data, const std::string& message);
using TOstrakProgressProc = void (*)(void* data, uint16_t percent);
using TOstrakDataLostProc = void (*)(void* data, uint8_t cause, const std::string& context,
                                     bool& continueOn, bool& stopAsking);
// A callback filter: true keeps the record.
using TOstrakFilterProc = bool (*)(void* data, TOstrakCursor* cursor, uint16_t recordSize,
                                   const uint8_t* record, uint32_t recordNumber);
// The record-error callback of a stream load: physical record number,
// record size, the values to store, the current record image, the error,
// the kind (0 append, 1 modify, 2 delete), whether the values had been read,
// and the action (in and out).
using TOstrakRecordErrorProc = void (*)(void* data, uint32_t recordNumber, uint16_t recordSize,
                                        uint8_t* record, uint8_t* current, const std::exception& error,
                                        uint8_t kind, bool valuesRead, uint8_t& action);

// The text of an expression filter, with its length, so that a zero byte
// inside it reaches the parser, which refuses the text at that byte, instead
// of ending it there: taken from a string, a string view or a literal, never
// from a bare character pointer. Null: no text (a tree or callback filter).
class TOstrakFilterText {
 public:
  TOstrakFilterText(std::nullptr_t) {}
  TOstrakFilterText(const std::string& text) : text_(text), given_(true) {}
  TOstrakFilterText(std::string_view text) : text_(text), given_(true) {}
  template <size_t N>
  TOstrakFilterText(const char (&text)[N]) : text_(text, N - 1), given_(true) {}
  bool Given() const { return given_; }
  std::string Text() const { return std::string(text_); }

 private:
  std::string_view text_;
  bool given_ = false;
};

// Servers from these versions take the values named: the data-lost flag of
// an index build, the copy-data flag of a table copy.
inline constexpr int64_t kRemoteIndexDataLostVersion = 42500;
inline constexpr int64_t kRemoteCopyDataVersion = 43500;

// Requests whose reply can end with the other-writers mark: a byte 1 after
// the request's values asks for it, and the reply's last value is then one
// byte, 1 when the server's cursor built its view again for another
// writer's change since it last marked a reply. Servers that do not know
// the mark ignore the ask (they read no value past their own) and end the
// reply as before; clients that do not ask get the reply as before.
bool RemoteReplyMarksOtherWriters(uint16_t code);

// The modes of OpenBlob.
inline constexpr uint8_t kBlobRead = 1;
inline constexpr uint8_t kBlobReadWrite = 2;
inline constexpr uint8_t kBlobPreloaded = 3;

// TDataLossCause.
inline constexpr uint8_t dlUnknown = 0;
inline constexpr uint8_t dlKeyViolation = 1;
inline constexpr uint8_t dlValidityCheckFail = 2;
inline constexpr uint8_t dlFieldDeletion = 3;
inline constexpr uint8_t dlFieldConversion = 4;

// Load and skip directions.
inline constexpr uint8_t kNoDirection = 0;
inline constexpr uint8_t kForward = 1;
inline constexpr uint8_t kBackward = 2;

inline constexpr uint32_t kMaxPathDepth = 64;
inline constexpr uint32_t kMaxFilters = 64;
inline constexpr uint32_t kMaxOpenBlobs = 256;

// The current index as the cursor compares and walks it (copied from the
// index definition when the index is selected).
struct TOstrakKeyStep {
  uint16_t Offset = 0;  // of the null-flag byte
  uint16_t Length = 0;  // flag byte + field key size
  bool Descending = false;
  bool LocaleText = false;
};
// Name and the FieldCount-long lists are views of the lists that the
// index's TIndexSource owns (empty for the physical order), so that the
// description is a few words to move when an edit switches through the
// indexes.
struct TOstrakIndexDescription {
  std::string_view Name;
  uint8_t Number = kNoIndexChosen;
  uint16_t KeySize = 0;
  uint8_t FieldCount = 0;
  std::span<const uint16_t> FieldNumbers;
  uint8_t Compression = 0;
  uint8_t DescendingOption = 0;
  uint8_t Unique = 0;
  uint8_t CaseInsensitive = 0;
  std::span<const TOstrakFieldDesc> FieldDefs;  // the key fields' table definitions
  std::span<const uint8_t> DescendingFlags;
  uint8_t NoKeyStats = 0;
  std::span<const TOstrakKeyStep> Steps;
  bool PlainBytes = false;  // locale 0 and no descending field
};

// What a record write met besides its own change: whether the cursor
// built its view again for another writer's change on the way (its locks
// or its change check found one, or its server reported one). A caller
// that keeps a copy of the view knows then that the copy is older than
// the table by more than the write.
struct TOstrakWriteResult {
  bool OtherWriterMet = false;
};

// Figures for tests and benchmarks (GetStats).
struct TOstrakCursorStats {
  uint64_t ViewRebuilds = 0;
  uint64_t Restarts = 0;
  uint64_t FlushCalls = 0;
  uint64_t LeafCopies = 0;
  uint64_t KeptDeletePaths = 0;  // key deletes down the last delete's path
  uint64_t WalkBatches = 0;      // records an index walk copied ahead, a leaf's at a time
  uint64_t WalkBatchReads = 0;   // records given from those copies
};

}  // namespace ostrak
