// The service-handler slots through which the program that embeds the engine
// replaces or observes engine services (block encryption, compression,
// full-text filtering, custom SQL functions, triggers, server events), and
// the types those handlers see.
//
// Rules kept:
// - A slot is a typed callable; it counts as assigned when it is not empty.
//   The engine calls a slot only through TOstrakEngineManager's operations
//   (ServiceHandlers.cpp), which pass the arguments on unchanged and in order
//   and fall back to the engine's default (Blowfish, zlib, no filtering) or do
//   nothing when the slot is empty.
// - Memory blocks a handler hands back (crypto contexts, compressed data,
//   custom-function descriptions and results) are malloc blocks; their
//   receiver frees them with FreeMemAndNil.
// - Handlers may run on any engine thread at once; they must be thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ostrak {

class TOstrakDatabaseManager;  // one open database (session manager's unit)
class TOstrakCursor;           // table cursor
class TOstrakLocaleStringList;
class TOstrakFieldTransfer;  // handles of by-reference field values

// What the trigger calls need of an engine session: the mark that says the
// session acts for the program's own data-access components (a client
// session). The session manager implements it.
class TOstrakEngineSession {
 public:
  virtual ~TOstrakEngineSession() = default;
  virtual bool GetClientSession() const = 0;
  virtual void SetClientSession(bool value) = 0;
};

// A set of 8-bit characters: bit c of the 256 bits is character c.
struct TOstrakCharSet {
  uint8_t Bits[32] = {};

  bool Contains(uint8_t c) const { return (Bits[c >> 3] >> (c & 7)) & 1; }
  void Include(uint8_t c) { Bits[c >> 3] = static_cast<uint8_t>(Bits[c >> 3] | (1u << (c & 7))); }
};
static_assert(sizeof(TOstrakCharSet) == 32, "a character set is 32 bytes");

// A server log entry; the server lays out its 416 bytes.
struct TLogRecord {
  uint8_t Data[416];
};
static_assert(sizeof(TLogRecord) == 416, "a server log record is 416 bytes");

// BLOB values handed back by a server procedure: the call owns their bytes.
// Handles are 1, 2, 3 ... in order of Add; 0 and unknown handles resolve to
// nothing. A record slot of such a value holds a u32 length and its handle.
class TOstrakOwnedTransfer {
 public:
  uint32_t Add(const void* data, uint32_t length) {
    const auto* bytes = static_cast<const char*>(data);
    blobs_.emplace_back(bytes, bytes + length);
    return static_cast<uint32_t>(blobs_.size());
  }
  const std::string* Resolve(uint32_t handle) const {
    return handle == 0 || handle > blobs_.size() ? nullptr : &blobs_[handle - 1];
  }
  uint32_t Count() const { return static_cast<uint32_t>(blobs_.size()); }
  void Clear() { blobs_.clear(); }

 private:
  std::vector<std::string> blobs_;
};

// Most parameters a server procedure takes or hands back.
inline constexpr uint16_t MaxProcedureParams = 1023;

// Arguments of a server procedure call. The server lays out the parameter
// buffers: field definitions (768 bytes each) and a record each way. The
// input's BLOB slots resolve through InTransfer. The handler writes at most
// OutFieldDefCapacity definitions and OutRecordCapacity record bytes, and
// keeps the bytes of BLOB results in OutTransfer. The three out-values are
// zeroed before the handler runs.
struct TOstrakServerProcedureCall {
  std::string ProcedureName;
  uint16_t InParamCount = 0;
  const void* InFieldDefs = nullptr;
  const void* InRecord = nullptr;
  int32_t InRecordSize = 0;
  const TOstrakFieldTransfer* InTransfer = nullptr;
  void* OutFieldDefs = nullptr;
  void* OutRecord = nullptr;
  uint16_t OutFieldDefCapacity = MaxProcedureParams;
  int32_t OutRecordCapacity = 0;
  TOstrakOwnedTransfer OutTransfer;
  uint16_t OutParamCount = 0;
  int32_t OutRecordSize = 0;
  uint16_t OutBlobCount = 0;
};

// Record-error actions (the components' TDataAction).
inline constexpr uint8_t daFail = 0;
inline constexpr uint8_t daAbort = 1;
inline constexpr uint8_t daRetry = 2;

// Longest word of the full-text splitting; longer words are cut.
inline constexpr int MaxTextIndexWordLength = 60;
// Most custom-function descriptions the engine holds.
inline constexpr uint16_t MaxCustomFunctions = 1023;

// The 26 slot types, in slot order.
using TCryptoInitHandler =
    std::function<void(const void* key, int32_t keyLen, void*& outData, int32_t& outDataBytes)>;
using TEncryptBlockHandler = std::function<void(void* data, void* blockBuffer)>;
using TDecryptBlockHandler = std::function<void(void* data, void* blockBuffer)>;
using TCryptoResetHandler = std::function<void(void* data)>;
using TCompressHandler = std::function<void(const void* inBuffer, int32_t inBytes, uint8_t level,
                                            void*& outBuffer, int32_t& outBytes)>;
using TDecompressHandler =
    std::function<void(const void* inBuffer, int32_t inBytes, void*& outBuffer, int32_t& outBytes)>;
using TTextIndexFilterHandler = std::function<void(const std::string& tableName,
                                                   const std::string& fieldName, std::string& textToIndex)>;
using TTextIndexTokenFilterHandler =
    std::function<void(const std::string& tableName, const std::string& fieldName,
                       const std::string& token, bool& include)>;
// Name upper-cased; the argument values are field definitions and a record
// buffer laid out by the SQL engine; the handler allocates the result. A BLOB
// argument (or a text above 512 characters) sits in the record as a length
// and a handle, which `transfer` resolves to its bytes.
using TCustomFunctionHandler = std::function<void(
    const std::string& functionName, uint16_t paramCount, const void* fieldDefs, uint16_t maxFields,
    const void* recordBuffer, uint8_t resultType, uint8_t resultSubType, int32_t& resultSize,
    void*& resultBuffer, const TOstrakFieldTransfer* transfer)>;
// Fills `count` and descriptions[0 .. count-1] (malloc blocks, each starting
// with the function's name as a length byte and up to 255 characters).
using TLoadCustomFunctionsHandler =
    std::function<void(uint16_t& count, uint8_t** descriptions, uint16_t capacity)>;
using TRecordTriggerHandler = std::function<void(
    uint8_t kind, TOstrakEngineSession* session, TOstrakDatabaseManager* database, TOstrakCursor* cursor,
    int32_t recordNumber, void* recordBuffer, void* oldRecordBuffer)>;
using TRecordErrorHandler = std::function<void(
    uint8_t kind, TOstrakEngineSession* session, TOstrakDatabaseManager* database, TOstrakCursor* cursor,
    int32_t recordNumber, void* recordBuffer, const std::exception& error, uint8_t& action)>;
// `tables` lists the tables of a restricted transaction, null for all.
using TTransactionTriggerHandler =
    std::function<void(uint8_t kind, TOstrakEngineSession* session, const TOstrakLocaleStringList* tables,
                       TOstrakDatabaseManager* database)>;
using TSQLTriggerHandler = std::function<void(TOstrakEngineSession* session, TOstrakDatabaseManager* database,
                                              uint8_t statementType, const std::string& sql,
                                              double executionTime, int32_t rowsAffected)>;
using TServerStartHandler = std::function<void()>;
using TServerStopHandler = std::function<void()>;
using TServerLogEventHandler = std::function<void(const TLogRecord& logRecord)>;
using TServerLogCountHandler = std::function<void(int32_t& logCount)>;
using TServerLogRecordHandler = std::function<void(int32_t number, TLogRecord& logRecord)>;
using TServerConnectHandler =
    std::function<void(bool isEncrypted, const std::string& connectAddress, void*& userData)>;
using TServerReconnectHandler =
    std::function<void(bool isEncrypted, const std::string& connectAddress, void* userData)>;
using TServerLoginHandler = std::function<void(const std::string& userName, void* userData)>;
using TServerLogoutHandler = std::function<void(void*& userData)>;
using TServerDisconnectHandler = std::function<void(void* userData, const std::string& lastConnectAddress)>;
using TServerScheduledEventHandler = std::function<void(const std::string& eventName, bool& completed)>;
using TServerProcedureHandler =
    std::function<void(TOstrakEngineSession* session, TOstrakServerProcedureCall& call)>;

// Not a slot of its own: the answer that goes with the two record slots.
// Whether a record trigger or record-error handler installed beside it would
// act on an appended record now (the layer above has an insert trigger or an
// insert-error event set). Asked once per appended result row, from any
// thread: it must be cheap and must not call into the engine.
using TAppendEventsSetHandler = std::function<bool()>;

// The default full-text sets.
TOstrakCharSet BuildDefaultSpaceChars();
TOstrakCharSet BuildDefaultIncludeChars();

}  // namespace ostrak
