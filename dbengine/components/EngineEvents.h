// The 36 events of the engine component, the components' statement types and
// the trigger record's interface.
//
// Rules kept:
// - The Sender of every engine event is the engine instance.
// - The components' TSQLStatementType has its own numbers; the engine's
//   (StatementTypes.h) map to it by name, and engine numbers above 22 give
//   stUnknown.
// - TDataAction values equal the engine's record-error actions.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/DbTypes.h"
#include "dbengine/components/datalayer/Variant.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {
// A declaration is enough for a pointer parameter, so users of this header need not take in the
// cursor's own.
class TOstrakCursor;
}
namespace datalayer {
class TDataSet;
}

namespace ostraktb {

// The event signatures take these by pointer or reference only; a handler that uses one must
// include its header.
class TOstrakEngineInstance;
class TOstrakSession;
class TOstrakDatabase;
class TOstrakParams;

// Handlers see these numbers. A type inserted in the middle renumbers those after it:
// stCreateIndex is 6, so a new one before it would make it 7. A new type also needs a row in
// ComponentStatementType, or it is never reported.
enum TSQLStatementType : uint8_t {
  stUnknown, stSelect, stInsert, stUpdate, stDelete, stCreateTable, stCreateIndex, stAlterTable,
  stEmptyTable, stOptimizeTable, stExportTable, stImportTable, stVerifyTable, stRepairTable,
  stUpgradeTable, stDropIndex, stDropTable, stRenameTable, stStartTransaction,
  stRollbackTransaction, stCommitTransaction, stBackup, stRestore
};
// The components' type of an engine statement type number.
TSQLStatementType ComponentStatementType(uint8_t engineType);

using datalayer::TDataAction;
// RecordError casts the action from one enum to the other and back without a table. If the numbers
// drifted apart, a handler's retry could reach the engine as another action; this stops the build
// instead.
static_assert(datalayer::daFail == ostrak::daFail && datalayer::daAbort == ostrak::daAbort &&
              datalayer::daRetry == ostrak::daRetry);

// The record a record trigger shows: a one-record dataset over the engine's
// record buffer, kept with the cursor (its TriggerRecord) and freed with it.
// Field values a before trigger sets go straight into that buffer.
class TOstrakTriggerRecord : public ostrak::TOstrakBaseObject {
 public:
  // Shows `record` (and `oldRecord`, may be null) of `cursor`, fields
  // numbered as the table numbers them.
  virtual void Bind(ostrak::TOstrakCursor* cursor, int32_t recordNumber, void* record, void* oldRecord) = 0;
  // RecordTrigger calls this right after Bind and before the handler, so the handler can set field
  // values at once. The edit stays open when the handler returns, until Finish in the after call.
  virtual void Edit() = 0;
  // Ends an edit: posted when modified, else cancelled.
  virtual void Finish() = 0;
  // Carries the state from a before call to its after call: true means that an edit was opened and
  // Finish has not ended it yet.
  virtual bool Editing() const = 0;
  // The record as a one-record dataset, for the handlers' field access.
  virtual datalayer::TDataSet* DataSet() { return nullptr; }
};

using TOstrakTriggerRecordFactory = std::function<std::unique_ptr<TOstrakTriggerRecord>()>;

using TEngineNotifyEvent = std::function<void(TOstrakEngineInstance* sender)>;
using TCryptoInitEvent = std::function<void(TOstrakEngineInstance* sender, const void* key, int32_t keyLen,
                                            void*& outData, int32_t& outDataBytes)>;
using TEncryptBlockEvent = std::function<void(TOstrakEngineInstance* sender, void* data, void* blockBuffer)>;
using TDecryptBlockEvent = TEncryptBlockEvent;
using TCryptoResetEvent = std::function<void(TOstrakEngineInstance* sender, void* data)>;
using TCompressEvent = std::function<void(TOstrakEngineInstance* sender, const void* inBuffer, int32_t inBytes,
                                          uint8_t level, void*& outBuffer, int32_t& outBytes)>;
using TDecompressEvent = std::function<void(TOstrakEngineInstance* sender, const void* inBuffer, int32_t inBytes,
                                            void*& outBuffer, int32_t& outBytes)>;
using TTextIndexFilterEvent = std::function<void(TOstrakEngineInstance* sender, const std::string& tableName,
                                                 const std::string& fieldName, std::string& textToIndex)>;
using TTextIndexTokenFilterEvent =
    std::function<void(TOstrakEngineInstance* sender, const std::string& tableName, const std::string& fieldName,
                       const std::string& textIndexToken, bool& include)>;
using TCustomFunctionEvent = std::function<void(TOstrakEngineInstance* sender, const std::string& functionName,
                                                TOstrakParams& functionParams, datalayer::Variant& result)>;
using TTriggerEvent =
    std::function<void(TOstrakEngineInstance* sender, TOstrakSession* triggerSession,
                       TOstrakDatabase* triggerDatabase, const std::string& tableName,
                       TOstrakTriggerRecord* currentRecord)>;
using TErrorEvent = std::function<void(TOstrakEngineInstance* sender, TOstrakSession* errorSession,
                                       TOstrakDatabase* errorDatabase, const std::string& tableName,
                                       TOstrakTriggerRecord* currentRecord, const std::exception& e,
                                       TDataAction& action)>;
using TStartTransactionTriggerEvent =
    std::function<void(TOstrakEngineInstance* sender, TOstrakSession* triggerSession,
                       TOstrakDatabase* triggerDatabase, const datalayer::TStringList& tables)>;
using TEndTransactionTriggerEvent = std::function<void(
    TOstrakEngineInstance* sender, TOstrakSession* triggerSession, TOstrakDatabase* triggerDatabase)>;
using TSQLTriggerEvent =
    std::function<void(TOstrakEngineInstance* sender, TOstrakSession* triggerSession,
                       TOstrakDatabase* triggerDatabase, TSQLStatementType statementType, const std::string& sql,
                       double executionTime, int32_t rowsAffected)>;
using TServerLogEvent = std::function<void(TOstrakEngineInstance* sender, const ostrak::TLogRecord& logRecord)>;
using TServerLogCountEvent = std::function<void(TOstrakEngineInstance* sender, int32_t& logCount)>;
using TServerLogRecordEvent =
    std::function<void(TOstrakEngineInstance* sender, int32_t number, ostrak::TLogRecord& logRecord)>;
using TServerConnectEvent = std::function<void(TOstrakEngineInstance* sender, bool isEncrypted,
                                               const std::string& connectAddress, void*& userData)>;
using TServerReconnectEvent = std::function<void(TOstrakEngineInstance* sender, bool isEncrypted,
                                                 const std::string& connectAddress, void* userData)>;
using TServerLoginEvent =
    std::function<void(TOstrakEngineInstance* sender, const std::string& userName, void* userData)>;
using TServerLogoutEvent = std::function<void(TOstrakEngineInstance* sender, void*& userData)>;
using TServerDisconnectEvent = std::function<void(TOstrakEngineInstance* sender, void* userData,
                                                  const std::string& lastConnectAddress)>;
using TServerScheduledEvent =
    std::function<void(TOstrakEngineInstance* sender, const std::string& eventName, bool& completed)>;
using TServerProcedureEvent = std::function<void(TOstrakEngineInstance* sender, TOstrakSession* serverSession,
                                                 const std::string& procedureName)>;

// The handlers, in their published order.
struct TOstrakEngineEvents {
  // First of the nine service events. IsServiceEvent compares addresses from here to
  // OnCustomFunction, so the nine must stay together with these two at the ends.
  TCryptoInitEvent OnCryptoInit;
  TEncryptBlockEvent OnEncryptBlock;
  TDecryptBlockEvent OnDecryptBlock;
  TCryptoResetEvent OnCryptoReset;
  // The handler hands its result back through the reference parameters outBuffer and outBytes, as
  // OnDecompress does.
  TCompressEvent OnCompress;
  TDecompressEvent OnDecompress;
  // The text is passed by reference, and what the handler leaves in it is what the engine gets
  // back.
  TTextIndexFilterEvent OnTextIndexFilter;
  // The token itself cannot be changed; the handler answers only through `include`.
  TTextIndexTokenFilterEvent OnTextIndexTokenFilter;
  // Last of the service events and the end of their address range. The handler returns its value
  // as a Variant, which the slot turns into a buffer of the type the engine asked for.
  TCustomFunctionEvent OnCustomFunction;
  // RecordTrigger lists the six record triggers by name, so it does not depend on their order
  // here. Setting this one, AfterInsertTrigger or OnInsertError makes AppendEventsSet true, and
  // result rows are then appended one by one.
  TTriggerEvent BeforeInsertTrigger;
  TTriggerEvent AfterInsertTrigger;
  TTriggerEvent BeforeUpdateTrigger;
  TTriggerEvent AfterUpdateTrigger;
  TTriggerEvent BeforeDeleteTrigger;
  TTriggerEvent AfterDeleteTrigger;
  // `action` arrives with the engine's current choice, and the handler may replace it.
  TErrorEvent OnInsertError;
  TErrorEvent OnUpdateError;
  TErrorEvent OnDeleteError;
  // Gets the names of the tables; the commit and rollback events get only the session and the
  // database.
  TStartTransactionTriggerEvent StartTransactionTrigger;
  TEndTransactionTriggerEvent CommitTrigger;
  TEndTransactionTriggerEvent RollbackTrigger;
  TSQLTriggerEvent SQLTrigger;
  TEngineNotifyEvent OnServerStart;
  TEngineNotifyEvent OnServerStop;
  TServerLogEvent OnServerLogEvent;
  TServerLogCountEvent OnServerLogCount;
  TServerLogRecordEvent OnServerLogRecord;
  // The bridges only pass the `userData` pointer along and never free what it points to.
  // OnServerLogout also gets it by reference and can clear it.
  TServerConnectEvent OnServerConnect;
  TServerReconnectEvent OnServerReconnect;
  TServerLoginEvent OnServerLogin;
  TServerLogoutEvent OnServerLogout;
  TServerDisconnectEvent OnServerDisconnect;
  // The handler reports through `completed`; with no handler it keeps the value the engine passed
  // in.
  TServerScheduledEvent OnServerScheduledEvent;
  // Has no parameter argument: input and output values both go through the session's RemoteParams.
  TServerProcedureEvent OnServerProcedure;
  // Raised by TOstrakEngineInstance::Start itself, not through a manager slot, while the engine is
  // still inactive. The handler can therefore still change settings, and an exception from it
  // stops the start.
  TEngineNotifyEvent OnStartup;
  // Raised by TOstrakEngineInstance::Stop once the manager has shut down, and not at all when the
  // engine was already inactive.
  TEngineNotifyEvent OnShutdown;
};

}  // namespace ostraktb
