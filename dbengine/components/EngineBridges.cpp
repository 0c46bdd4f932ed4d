// The bridges between the engine manager's handler slots and the engine
// component's events (see EngineInstance.h and EngineEvents.h).
//
// Each bridge copies its event under the event lock before calling it, and
// returns at once when it is not assigned (no wrappers are made then).
// Wrappers a bridge makes for an engine session or database are owned by
// that engine object and freed with it; they never close what they wrap.
#include <algorithm>
#include <cstring>

#include "dbengine/components/CustomFunctions.h"
#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementTypes.h"
#include "dbengine/util/LocaleStringList.h"

namespace ostraktb {

using Events = TOstrakEngineEvents;

// Looks the number up row by row, so the two enums may number the same statement differently; a
// plain cast would hand handlers the wrong type wherever they disagree. A number that no row holds
// falls through to stUnknown.
TSQLStatementType ComponentStatementType(uint8_t engineType) {
  struct TByName {
    ostrak::TSQLStatementType Engine;
    TSQLStatementType Component;
  };
  // One row for each of the component's 23 types, from 0 (stUnknown) to 22 (stRestore). The order
  // of the rows does not matter, since the scan compares values; a type added to both enums is
  // reported as stUnknown until it has a row here.
  static constexpr TByName kTable[] = {
      {ostrak::stUnknown, stUnknown},           {ostrak::stSelect, stSelect},
      {ostrak::stInsert, stInsert},             {ostrak::stUpdate, stUpdate},
      {ostrak::stDelete, stDelete},             {ostrak::stCreateTable, stCreateTable},
      {ostrak::stAlterTable, stAlterTable},     {ostrak::stEmptyTable, stEmptyTable},
      {ostrak::stOptimizeTable, stOptimizeTable}, {ostrak::stExportTable, stExportTable},
      {ostrak::stImportTable, stImportTable},   {ostrak::stVerifyTable, stVerifyTable},
      {ostrak::stRepairTable, stRepairTable},   {ostrak::stUpgradeTable, stUpgradeTable},
      {ostrak::stDropTable, stDropTable},       {ostrak::stRenameTable, stRenameTable},
      {ostrak::stCreateIndex, stCreateIndex},   {ostrak::stDropIndex, stDropIndex},
      {ostrak::stStartTransaction, stStartTransaction}, {ostrak::stRollbackTransaction, stRollbackTransaction},
      {ostrak::stCommitTransaction, stCommitTransaction}, {ostrak::stBackup, stBackup},
      {ostrak::stRestore, stRestore}};
  for (const TByName& entry : kTable)
    if (entry.Engine == engineType) return entry.Component;
  return stUnknown;
}

// Holds nothing but a reference to the instance, so the handler slots build one on the stack for
// each call and drop it afterwards. State that must last between calls lives in the instance, the
// engine session, the engine database or the cursor.
class TOstrakEngineBridges {
 public:
  explicit TOstrakEngineBridges(TOstrakEngineInstance& instance) : inst_(instance) {}

  // The session component of an engine session: its own, or a bound
  // wrapper the engine session keeps.
  TOstrakSession* SessionWrapper(ostrak::TOstrakEngineSession* engineSession) {
    // The cast gives null for a null session as well as for one of another type, and most handlers
    // are then called with a null session. ServerProcedure is the exception: it returns without
    // calling its handler.
    auto* session = dynamic_cast<ostrak::TOstrakSessionManager*>(engineSession);
    if (session == nullptr) return nullptr;
    if (auto* component = dynamic_cast<TOstrakSession*>(session->Component)) return component;
    auto wrapper = std::make_unique<TOstrakSession>(nullptr);
    wrapper->BindEngineSession(session);
    // The plain pointer is taken first because the move leaves `wrapper` empty.
    TOstrakSession* raw = wrapper.get();
    session->OwnedComponent = std::move(wrapper);
    return raw;
  }

  // Works like SessionWrapper: a null database gives null, an attached component is reused, and
  // otherwise a wrapper is made and handed to the engine database. The session may be null here,
  // since SessionWrapper can return null.
  TOstrakDatabase* DatabaseWrapper(TOstrakSession* session, ostrak::TOstrakDatabaseManager* database) {
    if (database == nullptr) return nullptr;
    if (auto* component = dynamic_cast<TOstrakDatabase*>(database->Component)) return component;
    auto wrapper = std::make_unique<TOstrakDatabase>(session);
    // The engine database owns the wrapper, not the session's owner tree.
    if (session != nullptr) session->RemoveComponent(wrapper.get());
    wrapper->BindEngineDatabase(session, database);
    TOstrakDatabase* raw = wrapper.get();
    database->OwnedComponent = std::move(wrapper);
    return raw;
  }

  // Asks the cursor for its trigger record and passes `make` as the way to build one. Callers must
  // cope with null: there may be no cursor, no factory, or a kept object that is not a
  // TOstrakTriggerRecord.
  TOstrakTriggerRecord* TriggerRecordOf(ostrak::TOstrakCursor* cursor) {
    if (cursor == nullptr) return nullptr;
    auto make = [&]() -> std::unique_ptr<ostrak::TOstrakBaseObject> {
      if (!inst_.triggerRecordFactory_) return nullptr;
      return inst_.triggerRecordFactory_();
    };
    return dynamic_cast<TOstrakTriggerRecord*>(cursor->TriggerRecordMadeBy(make));
  }

  // The kind holds both the operation and the moment: 0 and 1 are before and after insert, 2 and 3
  // update, 4 and 5 delete. A before call opens an edit on the cursor's trigger record and runs
  // its handler; the matching after call ends that edit, binds the record afresh and runs the
  // other handler. The edit thus spans two calls and is kept in the trigger record, not in this
  // object.
  void RecordTrigger(uint8_t kind, ostrak::TOstrakEngineSession* engineSession,
                     ostrak::TOstrakDatabaseManager* engineDatabase, ostrak::TOstrakCursor* cursor,
                     int32_t recordNumber, void* record, void* oldRecord) {
    // A larger kind would index past the six entries of `triggers`.
    if (kind > 5) return;
    // Only the pair of this kind is copied: a change without any trigger
    // set (the common case) copies none.
    TTriggerEvent before, after;
    {
      std::lock_guard<std::mutex> guard(inst_.eventLock_);
      const Events& e = inst_.events_;
      // The position in this array is the kind number, so the order of the six must match it.
      const TTriggerEvent* const triggers[] = {&e.BeforeInsertTrigger, &e.AfterInsertTrigger,
                                               &e.BeforeUpdateTrigger, &e.AfterUpdateTrigger,
                                               &e.BeforeDeleteTrigger, &e.AfterDeleteTrigger};
      // The test covers all six events, not just the pair: with only a delete trigger set, an
      // insert still goes on past this point, with both of its own handlers empty.
      bool any = false;
      for (const TTriggerEvent* t : triggers) any = any || static_cast<bool>(*t);
      if (!any) return;
      // Clearing the lowest bit gives the before entry and setting it gives the after entry,
      // whichever moment is reported. Kind 3 copies entries 2 and 3, the update pair; kind 4
      // copies entries 4 and 5.
      before = *triggers[kind & ~1u];
      after = *triggers[kind | 1u];
    }
    // The event lock is released by now. It is a plain mutex that one thread cannot take twice, so
    // a handler called under it could not assign or read events itself.
    TOstrakSession* session = SessionWrapper(engineSession);
    TOstrakDatabase* database = DatabaseWrapper(session, engineDatabase);
    TOstrakTriggerRecord* current = TriggerRecordOf(cursor);
    const std::string table = cursor != nullptr ? cursor->GetTableName() : std::string();
    if (kind % 2 == 0) {
      // Runs ahead of the test of `before`, so the BLOBs of a record being updated or deleted are
      // opened even when only the after handler is set. Inserts skip this.
      if ((kind == 2 || kind == 4) && (before || after) && cursor != nullptr && cursor->GetBlobFieldCount() > 0)
        cursor->OpenRecordBlobs(static_cast<uint8_t*>(record), true);
      if (!before) return;
      // A record still in edit from an earlier before call is not bound or put in edit a second
      // time.
      if (current != nullptr && !current->Editing()) {
        current->Bind(cursor, recordNumber, record, oldRecord);
        current->Edit();
      }
      before(&inst_, session, database, table, current);
      return;
    }
    // Must come before the test of `after`: an edit opened by the before call has to end even when
    // no after handler is set. Otherwise Editing would stay true and the next before call on this
    // cursor would not bind its own record.
    if (current != nullptr && current->Editing()) current->Finish();
    if (!after) return;
    // Bound again with this call's buffers and without Edit, so the after handler sees the record
    // outside an edit.
    if (current != nullptr) current->Bind(cursor, recordNumber, record, oldRecord);
    after(&inst_, session, database, table, current);
  }

  // Whether an event could act on an appended record (a result's rows
  // too): an insert trigger or the insert-error event. Without one the
  // engine appends a result's rows in one run instead of one by one.
  bool AppendEventsSet() const {
    // One lock covers the three tests, so the answer belongs to a single moment, and no handler is
    // copied just to be tested.
    std::lock_guard<std::mutex> guard(inst_.eventLock_);
    const Events& e = inst_.events_;
    return e.BeforeInsertTrigger || e.AfterInsertTrigger || e.OnInsertError;
  }

  // Kind 0 is an insert and 1 an update; any other number is taken as a delete. `action` is both
  // input and output: the handler starts from the engine's value, and what it leaves there goes
  // back. With no handler, or when the handler throws, the engine's value stays as it was.
  void RecordError(uint8_t kind, ostrak::TOstrakEngineSession* engineSession,
                   ostrak::TOstrakDatabaseManager* engineDatabase, ostrak::TOstrakCursor* cursor,
                   int32_t recordNumber, void* record, const std::exception& error, uint8_t& action) {
    const TErrorEvent handler = kind == 0   ? inst_.Event(&Events::OnInsertError)
                                : kind == 1 ? inst_.Event(&Events::OnUpdateError)
                                            : inst_.Event(&Events::OnDeleteError);
    if (!handler) return;
    TOstrakSession* session = SessionWrapper(engineSession);
    TOstrakDatabase* database = DatabaseWrapper(session, engineDatabase);
    TOstrakTriggerRecord* current = TriggerRecordOf(cursor);
    if (current != nullptr) current->Bind(cursor, recordNumber, record, nullptr);
    // The cast relies on both enums using the same numbers, which the static_assert in
    // EngineEvents.h checks for fail, abort and retry.
    auto dataAction = static_cast<TDataAction>(action);
    handler(&inst_, session, database, cursor != nullptr ? cursor->GetTableName() : std::string(), current, error,
            dataAction);
    action = static_cast<uint8_t>(dataAction);
  }

  // Kind 0 is a start, 1 a commit and 2 a rollback; other kinds call nothing.
  void TransactionTrigger(uint8_t kind, ostrak::TOstrakEngineSession* engineSession,
                          const ostrak::TOstrakLocaleStringList* tables, ostrak::TOstrakDatabaseManager* engineDatabase) {
    const TStartTransactionTriggerEvent start = inst_.Event(&Events::StartTransactionTrigger);
    const TEndTransactionTriggerEvent commit = inst_.Event(&Events::CommitTrigger);
    const TEndTransactionTriggerEvent rollback = inst_.Event(&Events::RollbackTrigger);
    // Getting past this test does not mean that the handler for this kind is set, so each branch
    // below tests its own.
    if (!start && !commit && !rollback) return;
    TOstrakSession* session = SessionWrapper(engineSession);
    TOstrakDatabase* database = DatabaseWrapper(session, engineDatabase);
    if (kind == 0 && start) {
      // A null `tables` and an empty one look the same to the handler: a list without names.
      datalayer::TStringList list;
      if (tables != nullptr)
        for (int i = 0; i < tables->Count(); ++i) list.Add(tables->Strings(i));
      start(&inst_, session, database, list);
    } else if (kind == 1 && commit) {
      commit(&inst_, session, database);
    } else if (kind == 2 && rollback) {
      rollback(&inst_, session, database);
    }
  }

  void SqlTrigger(ostrak::TOstrakEngineSession* engineSession, ostrak::TOstrakDatabaseManager* engineDatabase,
                  uint8_t statementType, const std::string& sql, double executionTime, int32_t rowsAffected) {
    const TSQLTriggerEvent handler = inst_.Event(&Events::SQLTrigger);
    if (!handler) return;
    TOstrakSession* session = SessionWrapper(engineSession);
    TOstrakDatabase* database = DatabaseWrapper(session, engineDatabase);
    handler(&inst_, session, database, ComponentStatementType(statementType), sql, executionTime, rowsAffected);
  }

  void ServerProcedure(ostrak::TOstrakEngineSession* engineSession, ostrak::TOstrakServerProcedureCall& call);

  void InstallFixed();
  void InstallServices();

 private:
  // Forwarding keeps references as references: when a slot passes its `count`, A is int32_t& and
  // the handler writes into the engine's own variable. With no handler, such arguments keep the
  // values the caller gave them. The local copy also keeps the function object alive if the event
  // is reassigned while it runs.
  template <class E, class... A>
  void Raise(E Events::*member, A&&... args) {
    if (const E handler = inst_.Event(member)) handler(&inst_, std::forward<A>(args)...);
  }

  TOstrakEngineInstance& inst_;
};

// Data goes from the call's input buffers into the session's RemoteParams, through the handler,
// and back by way of the local `out` into the call's output buffers. Without a handler or a
// session the output fields keep what the caller put there.
void TOstrakEngineBridges::ServerProcedure(ostrak::TOstrakEngineSession* engineSession,
                                           ostrak::TOstrakServerProcedureCall& call) {
  const TServerProcedureEvent handler = inst_.Event(&Events::OnServerProcedure);
  if (!handler) return;
  TOstrakSession* session = SessionWrapper(engineSession);
  if (session == nullptr) return;
  TOstrakParams& params = session->RemoteParams();
  // Capped, so a larger count in the call cannot make the load go past MaxProcedureParams
  // definitions.
  params.LoadFromEngine(std::min(call.InParamCount, ostrak::MaxProcedureParams),
                        static_cast<const ostrak::TOstrakFieldDesc*>(call.InFieldDefs),
                        static_cast<const uint8_t*>(call.InRecord), call.InTransfer);
  // The handler gets no parameter argument: it reads and sets them through the session's
  // RemoteParams, the same object that is filled above and built into a record below.
  handler(&inst_, session, call.ProcedureName);
  // The parameters go back into the server's buffers: every capacity is
  // checked before anything is written.
  TOstrakParamRecord out;
  params.BuildRecord(out);
  const auto count = static_cast<uint32_t>(out.Definitions.size());
  // With room for 4 definitions, 5 parameters stop here and the output buffers are still
  // untouched.
  if (count > call.OutFieldDefCapacity || count > ostrak::MaxProcedureParams)
    datalayer::DatabaseError("Procedure '" + call.ProcedureName + "' hands back more than " +
                             std::to_string(call.OutFieldDefCapacity) + " parameters");
  // The capacity is signed: without the max, -1 would turn into a huge size_t and pass the size
  // test. Null buffers are accepted only when there are no parameters to hand back.
  if (out.Record.size() > static_cast<size_t>(std::max(call.OutRecordCapacity, 0)) ||
      (count > 0 && (call.OutFieldDefs == nullptr || call.OutRecord == nullptr)))
    datalayer::DatabaseError("Procedure '" + call.ProcedureName + "' hands back more than " +
                             std::to_string(call.OutRecordCapacity) + " bytes of parameters");
  // BLOB values move into the call's own transfer, which outlives `out`.
  for (size_t i = 0; i < out.Definitions.size(); ++i) {
    if (out.Definitions[i].DataType() != 3) continue;
    // One byte past the field's offset come a 4-byte length and a 4-byte handle: with offset 10,
    // bytes 11 to 14 and 15 to 18. They are read with memcpy because such addresses need not be
    // aligned for uint32_t.
    uint8_t* slot = out.Record.data() + out.Definitions[i].Offset() + 1;
    uint32_t length = 0, handle = 0;
    std::memcpy(&length, slot, 4);
    std::memcpy(&handle, slot + 4, 4);
    const ostrak::TOstrakFieldTransfer::Entry* entry = out.Transfer.Resolve(handle);
    // A handle has meaning only in the transfer that issued it, so the data is added to the call's
    // transfer and the new handle replaces the old one in the record. One that does not resolve
    // becomes 0. This must happen before the record is copied out, or the caller would get handles
    // of a transfer that ends with this method.
    handle = entry != nullptr ? call.OutTransfer.Add(entry->Data, entry->Length) : 0;
    std::memcpy(slot + 4, &handle, 4);
  }
  auto* defs = static_cast<ostrak::TOstrakFieldDesc*>(call.OutFieldDefs);
  for (uint32_t i = 0; i < count; ++i) defs[i] = out.Definitions[i];
  // The test matters because memcpy must not be given null pointers even for zero bytes, and both
  // may be null when nothing is handed back.
  if (!out.Record.empty()) std::memcpy(call.OutRecord, out.Record.data(), out.Record.size());
  call.OutParamCount = static_cast<uint16_t>(count);
  call.OutRecordSize = static_cast<int32_t>(out.Record.size());
  call.OutBlobCount = static_cast<uint16_t>(call.OutTransfer.Count());
}

// Fills the slots that stay the same for the instance's life. Those for events look their event up
// at each call, so assigning or clearing one later needs no new install. The lambdas keep a plain
// pointer to the instance, which also owns the manager that holds them.
void TOstrakEngineBridges::InstallFixed() {
  ostrak::TOstrakEngineManager& m = *inst_.manager_;
  TOstrakEngineInstance* inst = &inst_;
  m.LoadCustomFunctionsHandler = [inst](uint16_t& count, uint8_t** descriptions, uint16_t capacity) {
    // Set first, so an exception from BuildDefinitions leaves the engine with a count of 0.
    count = 0;
    count = inst->Functions().BuildDefinitions(descriptions, capacity);
  };
  m.RecordTriggerHandler = [inst](uint8_t kind, ostrak::TOstrakEngineSession* s, ostrak::TOstrakDatabaseManager* d,
                                  ostrak::TOstrakCursor* c, int32_t n, void* r, void* o) {
    TOstrakEngineBridges(*inst).RecordTrigger(kind, s, d, c, n, r, o);
  };
  m.RecordErrorHandler = [inst](uint8_t kind, ostrak::TOstrakEngineSession* s, ostrak::TOstrakDatabaseManager* d,
                                ostrak::TOstrakCursor* c, int32_t n, void* r, const std::exception& e,
                                uint8_t& action) { TOstrakEngineBridges(*inst).RecordError(kind, s, d, c, n, r, e, action); };
  m.AppendEventsSetHandler = [inst] { return TOstrakEngineBridges(*inst).AppendEventsSet(); };
  m.TransactionTriggerHandler = [inst](uint8_t kind, ostrak::TOstrakEngineSession* s,
                                       const ostrak::TOstrakLocaleStringList* tables,
                                       ostrak::TOstrakDatabaseManager* d) {
    TOstrakEngineBridges(*inst).TransactionTrigger(kind, s, tables, d);
  };
  m.SQLTriggerHandler = [inst](ostrak::TOstrakEngineSession* s, ostrak::TOstrakDatabaseManager* d, uint8_t type,
                               const std::string& sql, double time, int32_t rows) {
    TOstrakEngineBridges(*inst).SqlTrigger(s, d, type, sql, time, rows);
  };
  m.ServerStartHandler = [inst] { TOstrakEngineBridges(*inst).Raise(&Events::OnServerStart); };
  m.ServerStopHandler = [inst] { TOstrakEngineBridges(*inst).Raise(&Events::OnServerStop); };
  m.ServerLogEventHandler = [inst](const ostrak::TLogRecord& r) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerLogEvent, r);
  };
  m.ServerLogCountHandler = [inst](int32_t& count) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerLogCount, count);
  };
  m.ServerLogRecordHandler = [inst](int32_t number, ostrak::TLogRecord& r) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerLogRecord, number, r);
  };
  // `userData` is a reference here and at logout, so these two handlers can replace the engine's
  // pointer; reconnect, login and disconnect handlers get only its value.
  m.ServerConnectHandler = [inst](bool encrypted, const std::string& address, void*& userData) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerConnect, encrypted, address, userData);
  };
  m.ServerReconnectHandler = [inst](bool encrypted, const std::string& address, void* userData) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerReconnect, encrypted, address, userData);
  };
  m.ServerLoginHandler = [inst](const std::string& user, void* userData) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerLogin, user, userData);
  };
  m.ServerLogoutHandler = [inst](void*& userData) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerLogout, userData);
  };
  m.ServerDisconnectHandler = [inst](void* userData, const std::string& address) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerDisconnect, userData, address);
  };
  m.ServerScheduledEventHandler = [inst](const std::string& name, bool& completed) {
    TOstrakEngineBridges(*inst).Raise(&Events::OnServerScheduledEvent, name, completed);
  };
  m.ServerProcedureHandler = [inst](ostrak::TOstrakEngineSession* s, ostrak::TOstrakServerProcedureCall& call) {
    TOstrakEngineBridges(*inst).ServerProcedure(s, call);
  };
}

// Unlike the fixed slots, a slot here is filled only when its event is assigned, so an empty slot
// shows that there is no handler. The slots therefore reflect the events at the time of this call,
// and it has to run again after one of these nine events is set or cleared.
void TOstrakEngineBridges::InstallServices() {
  ostrak::TOstrakEngineManager& m = *inst_.manager_;
  TOstrakEngineInstance* inst = &inst_;
  const Events& e = inst_.events_;  // read under the activation lock; changes take it too
  // Emptied first, so that a slot filled by an earlier run does not outlive an event that has
  // since been cleared. The slots below follow the same pattern.
  m.CryptoInitHandler = nullptr;
  if (e.OnCryptoInit)
    m.CryptoInitHandler = [inst](const void* key, int32_t keyLen, void*& out, int32_t& outBytes) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnCryptoInit, key, keyLen, out, outBytes);
    };
  m.EncryptBlockHandler = nullptr;
  if (e.OnEncryptBlock)
    m.EncryptBlockHandler = [inst](void* data, void* block) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnEncryptBlock, data, block);
    };
  m.DecryptBlockHandler = nullptr;
  if (e.OnDecryptBlock)
    m.DecryptBlockHandler = [inst](void* data, void* block) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnDecryptBlock, data, block);
    };
  m.CryptoResetHandler = nullptr;
  if (e.OnCryptoReset)
    m.CryptoResetHandler = [inst](void* data) { TOstrakEngineBridges(*inst).Raise(&Events::OnCryptoReset, data); };
  m.CompressHandler = nullptr;
  if (e.OnCompress)
    m.CompressHandler = [inst](const void* in, int32_t inBytes, uint8_t level, void*& out, int32_t& outBytes) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnCompress, in, inBytes, level, out, outBytes);
    };
  m.DecompressHandler = nullptr;
  if (e.OnDecompress)
    m.DecompressHandler = [inst](const void* in, int32_t inBytes, void*& out, int32_t& outBytes) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnDecompress, in, inBytes, out, outBytes);
    };
  m.TextIndexFilterHandler = nullptr;
  if (e.OnTextIndexFilter)
    m.TextIndexFilterHandler = [inst](const std::string& table, const std::string& field, std::string& text) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnTextIndexFilter, table, field, text);
    };
  m.TextIndexTokenFilterHandler = nullptr;
  if (e.OnTextIndexTokenFilter)
    m.TextIndexTokenFilterHandler = [inst](const std::string& table, const std::string& field,
                                           const std::string& token, bool& include) {
      TOstrakEngineBridges(*inst).Raise(&Events::OnTextIndexTokenFilter, table, field, token, include);
    };
  m.CustomFunctionHandler = nullptr;
  if (e.OnCustomFunction)
    m.CustomFunctionHandler = [inst](const std::string& name, uint16_t paramCount, const void* defs,
                                     uint16_t maxFields, const void* record, uint8_t resultType,
                                     uint8_t resultSubType, int32_t& resultSize, void*& resultBuffer,
                                     const ostrak::TOstrakFieldTransfer* transfer) {
      // Cleared before anything can return or throw, so the caller is left with an empty result
      // and not with stale values.
      resultSize = 0;
      resultBuffer = nullptr;
      // Looked up again at call time, since the event may have been cleared after the slot was
      // filled.
      const TCustomFunctionEvent handler = inst->Event(&Events::OnCustomFunction);
      if (!handler) return;
      TOstrakParams params(nullptr);
      // The smaller count wins: with paramCount 5 and maxFields 3, three parameters are loaded.
      params.LoadFromEngine(std::min(paramCount, maxFields), static_cast<const ostrak::TOstrakFieldDesc*>(defs),
                            static_cast<const uint8_t*>(record), transfer);
      datalayer::Variant result;
      handler(inst, name, params, result);
      resultBuffer = CustomFunctionResult(result, resultType, resultSubType, resultSize);
    };
}

// ---------------------------------------------------------------- instance

bool TOstrakEngineInstance::IsServiceEvent(const void* member) const {
  // Members declared one after another with the same access have rising addresses, so the nine
  // from OnCryptoInit to OnCustomFunction form one range. The address of OnCompress falls inside
  // it; that of BeforeInsertTrigger, the next member, lies past `last`. Moving a member into or
  // out of that run changes the answer.
  const auto* first = reinterpret_cast<const char*>(&events_.OnCryptoInit);
  const auto* last = reinterpret_cast<const char*>(&events_.OnCustomFunction);
  const auto* p = static_cast<const char*>(member);
  return p >= first && p <= last;
}

void TOstrakEngineInstance::InstallFixedSlots() { TOstrakEngineBridges(*this).InstallFixed(); }

void TOstrakEngineInstance::InstallServiceSlots() { TOstrakEngineBridges(*this).InstallServices(); }

}  // namespace ostraktb
