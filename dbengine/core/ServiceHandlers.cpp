// The engine manager's service operations: each calls its handler slot when
// assigned, else the engine's default (Blowfish, zlib) or nothing, and the
// engine's default full-text word splitting.
//
// Rules kept:
// - Buffer encryption works on whole 8-byte blocks and always restarts the
//   chain afterwards, also when a block operation raised.
// - Every compression failure, from a handler or zlib, becomes 15001/15002
//   without context; the decompressed size never passes the caller's cap.
// - Text-index handlers never fail the indexing: their exceptions are dropped
//   and the unfiltered text or the included token is used.
// - A trigger marks its session a client session for the call and, when the
//   session was not marked before, clears the mark afterwards, also when the
//   handler raised; a nested trigger so leaves the outer mark in place.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/Blowfish.h"
#include "dbengine/util/Compression.h"
#include "dbengine/util/LocaleStringList.h"

namespace ostrak {
namespace {

constexpr const char* kDefaultStopWords[] = {"A",  "AN", "AND",  "BE",   "FOR",  "HOW",   "IN",  "IS",
                                             "IT", "OF", "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                             "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
static_assert(std::size(kDefaultStopWords) == 22, "22 default stop words");

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocBlock = std::unique_ptr<void, FreeDeleter>;

// Restores a session's client mark when the call ends, however it ends.
class ClientSessionMark {
 public:
  explicit ClientSessionMark(TOstrakEngineSession* session) : session_(session) {
    if (session_ != nullptr) {
      wasMarked_ = session_->GetClientSession();
      session_->SetClientSession(true);
    }
  }
  ~ClientSessionMark() {
    if (session_ != nullptr && !wasMarked_) session_->SetClientSession(false);
  }
  ClientSessionMark(const ClientSessionMark&) = delete;
  ClientSessionMark& operator=(const ClientSessionMark&) = delete;

 private:
  TOstrakEngineSession* session_;
  bool wasMarked_ = false;
};

TOstrakBlowfishContext& BlowfishOf(void* context) { return *static_cast<TOstrakBlowfishContext*>(context); }

// Runs one compression step on an emptied output; when the step reports
// failure or throws, frees what it left there and raises `code`.
template <class Step>
void TransformOrRaise(TOstrakEngineManager& manager, uint16_t code, void*& outBuffer,
                      int32_t& outBytes, Step&& step) {
  outBuffer = nullptr;
  outBytes = 0;
  bool failed = false;
  try {
    failed = !step();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    FreeMemAndNil(outBuffer);
    outBytes = 0;
    manager.RaiseError(code);
  }
}

}  // namespace

TOstrakCharSet BuildDefaultSpaceChars() {
  TOstrakCharSet set;
  for (int c = 1; c <= 32; ++c) set.Include(static_cast<uint8_t>(c));
  for (char c : std::string_view("*+,-./:;<=>\\`")) set.Include(static_cast<uint8_t>(c));
  return set;
}

TOstrakCharSet BuildDefaultIncludeChars() {
  TOstrakCharSet set;
  for (int c = 'A'; c <= 'Z'; ++c) set.Include(static_cast<uint8_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.Include(static_cast<uint8_t>(c));
  for (int c = '0'; c <= '9'; ++c) set.Include(static_cast<uint8_t>(c));
  set.Include('_');
  for (int c = 128; c <= 254; ++c) set.Include(static_cast<uint8_t>(c));
  return set;
}

// Encryption.

void TOstrakEngineManager::CryptoInit(const void* key, int32_t keyLen, void*& context, int32_t& contextSize) {
  if (CryptoInitHandler) {
    CryptoInitHandler(key, keyLen, context, contextSize);
    return;
  }
  MallocBlock block(std::calloc(1, sizeof(TOstrakBlowfishContext)));
  if (!block) throw std::bad_alloc();
  BlowfishInit(BlowfishOf(block.get()), key, keyLen > 0 ? static_cast<size_t>(keyLen) : 0, nullptr);
  context = block.release();
  contextSize = static_cast<int32_t>(sizeof(TOstrakBlowfishContext));
}

void TOstrakEngineManager::EncryptBlock(void* context, void* block) {
  if (EncryptBlockHandler) {
    EncryptBlockHandler(context, block);
  } else {
    BlowfishEncryptChained(BlowfishOf(context), block, block);
  }
}

void TOstrakEngineManager::DecryptBlock(void* context, void* block) {
  if (DecryptBlockHandler) {
    DecryptBlockHandler(context, block);
  } else {
    BlowfishDecryptChained(BlowfishOf(context), block, block);
  }
}

void TOstrakEngineManager::CryptoReset(void* context) {
  if (CryptoResetHandler) {
    CryptoResetHandler(context);
  } else {
    BlowfishResetChain(BlowfishOf(context));
  }
}

void TOstrakEngineManager::EncryptBuffer(void* context, void* buffer, int32_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  try {
    for (int32_t i = 0; i + 8 <= size; i += 8) EncryptBlock(context, bytes + i);
  } catch (...) {
    CryptoReset(context);
    throw;
  }
  CryptoReset(context);
}

void TOstrakEngineManager::DecryptBuffer(void* context, void* buffer, int32_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  try {
    for (int32_t i = 0; i + 8 <= size; i += 8) DecryptBlock(context, bytes + i);
  } catch (...) {
    CryptoReset(context);
    throw;
  }
  CryptoReset(context);
}

// Compression.

void TOstrakEngineManager::CompressBuffer(const void* inBuffer, int32_t inBytes, uint8_t level,
                                          void*& outBuffer, int32_t& outBytes) {
  TransformOrRaise(*this, OSTRAK_COMPRESS, outBuffer, outBytes, [&] {
    if (inBytes < 0) return false;
    if (CompressHandler) {
      CompressHandler(inBuffer, inBytes, level, outBuffer, outBytes);
      return true;
    }
    void* block = nullptr;
    size_t size = 0;
    ostrak::CompressBuffer(inBuffer, static_cast<size_t>(inBytes), level, block, size);
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      FreeMemAndNil(block);
      return false;
    }
    outBuffer = block;
    outBytes = static_cast<int32_t>(size);
    return true;
  });
}

void TOstrakEngineManager::DecompressBuffer(const void* inBuffer, int32_t inBytes, void*& outBuffer,
                                            int32_t& outBytes, size_t maxOutBytes) {
  const size_t cap = std::min(maxOutBytes, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  TransformOrRaise(*this, OSTRAK_UNCOMPRESS, outBuffer, outBytes, [&] {
    if (inBytes < 0) return false;
    if (DecompressHandler) {
      DecompressHandler(inBuffer, inBytes, outBuffer, outBytes);
      // A handler's result obeys the same cap as zlib's.
      return outBytes >= 0 && static_cast<size_t>(outBytes) <= cap;
    }
    void* block = nullptr;
    size_t size = 0;
    ostrak::DecompressBuffer(inBuffer, static_cast<size_t>(inBytes), block, size, cap);
    outBuffer = block;
    outBytes = static_cast<int32_t>(size);
    return true;
  });
}

// Full text.

void TOstrakEngineManager::GetDefaultTextIndexParams(TOstrakLocaleStringList& stopWords,
                                                     TOstrakCharSet& spaceChars, TOstrakCharSet& includeChars) {
  // Every result table asks for them: the sorted words of the last locale
  // asked for are kept, and an empty list takes them without a search per word.
  thread_local TOstrakLocaleStringList sorted;
  thread_local bool made = false;
  if (stopWords.Count() == 0) {
    if (!made || sorted.GetLocaleID() != stopWords.GetLocaleID()) {
      made = false;
      sorted.Clear();
      sorted.SetLocaleID(stopWords.GetLocaleID());
      for (const char* word : kDefaultStopWords) sorted.Add(word);
      made = true;
    }
    stopWords.AssignTexts(sorted);
  } else {
    for (const char* word : kDefaultStopWords) stopWords.Add(word);
  }
  static const TOstrakCharSet spaces = BuildDefaultSpaceChars();
  static const TOstrakCharSet includes = BuildDefaultIncludeChars();
  spaceChars = spaces;
  includeChars = includes;
}

void TOstrakEngineManager::DoTextIndexFilter(const std::string& tableName, const std::string& fieldName,
                                             const void* inBuffer, int32_t inLength, const void*& outBuffer,
                                             int32_t& outLength) {
  outBuffer = inBuffer;
  outLength = inLength;
  if (!TextIndexFilterHandler || inLength < 0) return;
  // A failing filter must not stop the indexing: the text is indexed as it is.
  try {
    std::string text(static_cast<const char*>(inBuffer), static_cast<size_t>(inLength));
    TextIndexFilterHandler(tableName, fieldName, text);
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
    MallocBlock block(std::malloc(std::max<size_t>(text.size(), 1)));
    if (!block) return;
    std::memcpy(block.get(), text.data(), text.size());
    outLength = static_cast<int32_t>(text.size());
    outBuffer = block.release();
  } catch (...) {
    outBuffer = inBuffer;
    outLength = inLength;
  }
}

void TOstrakEngineManager::DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                                                  const std::string& token, bool& include) {
  include = true;
  if (!TextIndexTokenFilterHandler) return;
  // A failing token filter includes the token.
  try {
    TextIndexTokenFilterHandler(tableName, fieldName, token, include);
  } catch (...) {
    include = true;
  }
}

void TOstrakEngineManager::SplitTextIndexWords(const std::string& tableName, const std::string& fieldName,
                                               const char* text, int32_t textLength,
                                               TOstrakLocaleStringList& words, const TOstrakCharSet& spaceChars,
                                               const TOstrakCharSet& includeChars, bool countMode,
                                               bool allowWildcards) {
  words.Clear();
  // Collected first and sorted once: adding each word to the sorted list
  // would make a long text quadratic.
  std::vector<TOstrakLocaleStringList::TEntry> found;
  char word[MaxTextIndexWordLength];
  int wordLength = 0;
  int32_t start = -1;

  auto finishWord = [&] {
    if (wordLength > 0) {
      std::string finished(word, static_cast<size_t>(wordLength));
      bool include = true;
      DoTextIndexTokenFilter(tableName, fieldName, finished, include);
      if (include) found.push_back({std::move(finished), countMode ? 1 : start});
    }
    wordLength = 0;
    start = -1;
  };

  for (int32_t i = 0; i < textLength; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    const bool wildcard = allowWildcards && c == '*';
    if (spaceChars.Contains(c) && !wildcard) {
      finishWord();
    } else if (includeChars.Contains(c) || wildcard) {
      if (wordLength == 0) start = i;
      if (wordLength < MaxTextIndexWordLength) word[wordLength++] = static_cast<char>(c);
    }
    // Anything else is skipped without ending the word.
  }
  finishWord();
  if (countMode)  // occurrences, capped at 65535
    words.AddAll(std::move(found), [](intptr_t kept, intptr_t added) {
      return std::min<intptr_t>(kept + added, 65535);
    });
  else  // the first occurrence's position stays
    words.AddAll(std::move(found));
}

// Custom functions.

void TOstrakEngineManager::LoadCustomFunctions() {
  // Blocks of an earlier load are freed first so a second Startup leaks none.
  FreeCustomFunctions();
  if (!LoadCustomFunctionsHandler) return;
  LoadCustomFunctionsHandler(CustomFunctionCount, CustomFunctions.data(), MaxCustomFunctions);
  if (CustomFunctionCount > MaxCustomFunctions) CustomFunctionCount = MaxCustomFunctions;
}

void TOstrakEngineManager::FreeCustomFunctions() {
  // The count stays: the next Startup reloads both. Every slot is looked at,
  // so blocks of a load handler that failed before setting the count are
  // freed too.
  for (uint8_t*& description : CustomFunctions) FreeMemAndNil(description);
}

const uint8_t* TOstrakEngineManager::FindCustomFunction(const std::string& name) const {
  const uint16_t count = std::min(CustomFunctionCount, MaxCustomFunctions);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* description = CustomFunctions[i];
    if (description == nullptr) continue;
    std::string_view functionName(reinterpret_cast<const char*>(description + 1), description[0]);
    if (CompareTextIgnoreCase(functionName, name) == 0) return description;
  }
  return nullptr;
}

void TOstrakEngineManager::DoCustomFunction(const std::string& functionName, uint16_t paramCount,
                                            const void* fieldDefs, uint16_t maxFields, const void* recordBuffer,
                                            uint8_t resultType, uint8_t resultSubType, int32_t& resultSize,
                                            void*& resultBuffer, const TOstrakFieldTransfer* transfer) {
  resultBuffer = nullptr;
  if (!CustomFunctionHandler) return;
  CustomFunctionHandler(functionName, paramCount, fieldDefs, maxFields, recordBuffer, resultType, resultSubType,
                        resultSize, resultBuffer, transfer);
}

// Triggers.

void TOstrakEngineManager::DoRecordTrigger(uint8_t kind, TOstrakEngineSession* session,
                                           TOstrakDatabaseManager* database, TOstrakCursor* cursor,
                                           int32_t recordNumber, void* recordBuffer, void* oldRecordBuffer) {
  if (!RecordTriggerHandler) return;
  ClientSessionMark mark(session);
  RecordTriggerHandler(kind, session, database, cursor, recordNumber, recordBuffer, oldRecordBuffer);
}

void TOstrakEngineManager::DoRecordErrorTrigger(uint8_t kind, TOstrakEngineSession* session,
                                                TOstrakDatabaseManager* database, TOstrakCursor* cursor,
                                                int32_t recordNumber, void* recordBuffer,
                                                const std::exception& error, uint8_t& action) {
  if (!RecordErrorHandler) return;
  ClientSessionMark mark(session);
  RecordErrorHandler(kind, session, database, cursor, recordNumber, recordBuffer, error, action);
}

bool TOstrakEngineManager::AppendEventsMayAct() const {
  if (!RecordTriggerHandler && !RecordErrorHandler) return false;
  return !AppendEventsSetHandler || AppendEventsSetHandler();
}

void TOstrakEngineManager::DoTransactionTrigger(uint8_t kind, TOstrakEngineSession* session,
                                                const TOstrakLocaleStringList* tables,
                                                TOstrakDatabaseManager* database) {
  if (!TransactionTriggerHandler) return;
  ClientSessionMark mark(session);
  TransactionTriggerHandler(kind, session, tables, database);
}

void TOstrakEngineManager::DoSQLTrigger(TOstrakEngineSession* session, TOstrakDatabaseManager* database,
                                        uint8_t statementType, const std::string& sql, double executionTime,
                                        int32_t rowsAffected) {
  if (!SQLTriggerHandler) return;
  ClientSessionMark mark(session);
  SQLTriggerHandler(session, database, statementType, sql, executionTime, rowsAffected);
}

// Server events.

void TOstrakEngineManager::DoServerStart() {
  if (ServerEngine && ServerManager && ServerStartHandler) ServerStartHandler();
}

void TOstrakEngineManager::DoServerStop() {
  if (ServerEngine && ServerManager && ServerStopHandler) ServerStopHandler();
}

void TOstrakEngineManager::DoServerLogEvent(const TLogRecord& logRecord) {
  if (ServerEngine && ServerLogEventHandler) ServerLogEventHandler(logRecord);
}

int32_t TOstrakEngineManager::DoServerLogCount() {
  int32_t count = 0;
  if (ServerEngine && ServerLogCountHandler) ServerLogCountHandler(count);
  return count;
}

void TOstrakEngineManager::DoServerLogRecord(int32_t number, TLogRecord& logRecord) {
  std::memset(logRecord.Data, 0, sizeof(logRecord.Data));
  if (ServerEngine && ServerLogRecordHandler) ServerLogRecordHandler(number, logRecord);
}

void* TOstrakEngineManager::DoServerConnect(bool isEncrypted, const std::string& connectAddress) {
  void* userData = nullptr;
  if (ServerEngine && ServerConnectHandler) ServerConnectHandler(isEncrypted, connectAddress, userData);
  return userData;
}

void TOstrakEngineManager::DoServerReconnect(bool isEncrypted, const std::string& connectAddress,
                                             void* userData) {
  if (ServerEngine && ServerReconnectHandler) ServerReconnectHandler(isEncrypted, connectAddress, userData);
}

void TOstrakEngineManager::DoServerLogin(const std::string& userName, void* userData) {
  if (ServerEngine && ServerLoginHandler) ServerLoginHandler(userName, userData);
}

void TOstrakEngineManager::DoServerLogout(void*& userData) {
  if (ServerEngine && ServerLogoutHandler) ServerLogoutHandler(userData);
}

void TOstrakEngineManager::DoServerDisconnect(void* userData, const std::string& lastConnectAddress) {
  if (ServerEngine && ServerDisconnectHandler) ServerDisconnectHandler(userData, lastConnectAddress);
}

void TOstrakEngineManager::DoServerScheduledEvent(const std::string& eventName, bool& completed) {
  if (ServerEngine && ServerScheduledEventHandler) ServerScheduledEventHandler(eventName, completed);
}

void TOstrakEngineManager::DoServerProcedure(TOstrakEngineSession* session, TOstrakServerProcedureCall& call) {
  call.OutParamCount = 0;
  call.OutRecordSize = 0;
  call.OutBlobCount = 0;
  call.OutTransfer.Clear();
  if (!ServerEngine || !ServerProcedureHandler) return;
  // A procedure runs as a client session and leaves the mark cleared.
  struct ClearMark {
    TOstrakEngineSession* session;
    ~ClearMark() {
      if (session != nullptr) session->SetClientSession(false);
    }
  } clearMark{session};
  if (session != nullptr) session->SetClientSession(true);
  ServerProcedureHandler(session, call);
}

}  // namespace ostrak
