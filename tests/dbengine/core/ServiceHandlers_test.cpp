// Engine service handlers: default and handler encryption and compression,
// full-text splitting and filters, triggers and the client-session mark,
// server events and custom functions.
#include "dbengine/core/ServiceHandlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/util/Compression.h"
#include "dbengine/util/LocaleStringList.h"
#include "tests/dbengine/core/DistinctWordsMemo.h"
#include "tests/support/EngineTestSupport.h"

namespace ostrak {
namespace {

// Keeps the client-session mark in a public field, so a test can preset it and read it back after
// the manager has changed it through the virtual methods.
class FakeSession : public TOstrakEngineSession {
 public:
  bool GetClientSession() const override { return mark; }
  void SetClientSession(bool value) override { mark = value; }
  bool mark = false;
};

// Runs the call and turns the exception it throws into its engine error code. A result of 0 here
// means that nothing was thrown, so comparing with a nonzero code also proves that the call
// failed.
uint16_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return GetEngineErrorCode(e);
  }
  return 0;
}

// Copies the strings in list order, so a comparison with the result checks the order as well as
// the contents. The number stored beside each word is left out and has to be read through Objects.
std::vector<std::string> Words(const TOstrakLocaleStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
  return out;
}

class ServiceHandlersTest : public ostrak_test::EngineTest {
 protected:
  // Fixes the table and field names and uses the default character sets, so the tests vary only
  // the text and the two modes. The token filter test expects exactly these two names in its
  // handler.
  void Split(const std::string& text, TOstrakLocaleStringList& words, bool countMode, bool wildcards) {
    manager_.SplitTextIndexWords("laps", "note", text.data(), static_cast<int32_t>(text.size()), words,
                                 BuildDefaultSpaceChars(), BuildDefaultIncludeChars(), countMode, wildcards);
  }
};

TEST_F(ServiceHandlersTest, EncryptBufferLeavesTheTailAndRestartsTheChain) {
  const char key[] = "quinbarrows";
  void* context = nullptr;
  int32_t contextSize = 0;
  // The context comes back through the reference and belongs to the caller, which releases it with
  // std::free once the last decryption is done.
  manager_.CryptoInit(key, static_cast<int32_t>(std::strlen(key)), context, contextSize);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(contextSize, 4184);

  uint8_t plain[20];
  // Twenty bytes make two full 8-byte blocks and a tail of 4. The values run from 1 to 19 * 7 + 1
  // = 134, so they fit a byte and no two are equal.
  for (int i = 0; i < 20; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t first[20];
  uint8_t second[20];
  std::memcpy(first, plain, 20);
  std::memcpy(second, plain, 20);
  manager_.EncryptBuffer(context, first, 20);
  manager_.EncryptBuffer(context, second, 20);
  EXPECT_EQ(std::memcmp(first, second, 20), 0);       // each call starts from the IV
  EXPECT_NE(std::memcmp(first, plain, 8), 0);
  EXPECT_NE(std::memcmp(first + 8, plain + 8, 8), 0);
  EXPECT_NE(std::memcmp(first, first + 8, 8), 0);
  EXPECT_EQ(std::memcmp(first + 16, plain + 16, 4), 0);  // the tail under 8 bytes stays
  // The same context has already encrypted two buffers, so this succeeds only if decryption starts
  // from the IV too and skips the same 4-byte tail.
  manager_.DecryptBuffer(context, first, 20);
  EXPECT_EQ(std::memcmp(first, plain, 20), 0);
  std::free(context);

  // The default cipher refuses an empty key.
  EXPECT_THROW(manager_.CryptoInit(key, 0, context, contextSize), platform::Exception);
}

TEST_F(ServiceHandlersTest, EncryptionHandlersGetTheArgumentsAndTheChainResetsAfterAFailure) {
  int blocks = 0;
  int resets = 0;
  void* seenContext = nullptr;
  // The 24-byte buffer holds three blocks. The handler changes the first and throws on the second,
  // so the failure comes with the chain already under way.
  manager_.EncryptBlockHandler = [&](void* data, void* block) {
    seenContext = data;
    if (++blocks == 2) throw std::runtime_error("cipher failed");
    static_cast<uint8_t*>(block)[0] ^= 0xFF;
  };
  manager_.CryptoResetHandler = [&](void*) { ++resets; };
  // Only the address matters: with the block and reset handlers assigned, the context is an opaque
  // pointer that must reach them unchanged.
  int contextStandIn = 0;
  uint8_t buffer[24] = {};
  EXPECT_THROW(manager_.EncryptBuffer(&contextStandIn, buffer, 24), std::runtime_error);
  EXPECT_EQ(seenContext, &contextStandIn);
  // One reset for the one call, although it ended in an exception. Without it the next buffer
  // would continue a half-used chain.
  EXPECT_EQ(resets, 1);
  // Encryption works in place and is not rolled back: the first byte went from 0x00 to 0xFF before
  // the second block failed.
  EXPECT_EQ(buffer[0], 0xFF);
}

TEST_F(ServiceHandlersTest, CompressionRoundTripAndFailures) {
  std::string text(100000, 'k');
  void* packed = nullptr;
  int32_t packedSize = 0;
  manager_.CompressBuffer(text.data(), static_cast<int32_t>(text.size()), 6, packed, packedSize);
  ASSERT_GT(packedSize, 0);
  void* unpacked = nullptr;
  int32_t unpackedSize = 0;
  manager_.DecompressBuffer(packed, packedSize, unpacked, unpackedSize);
  ASSERT_EQ(unpackedSize, 100000);
  EXPECT_EQ(std::memcmp(unpacked, text.data(), text.size()), 0);
  FreeMemAndNil(unpacked);

  // Past the caller's cap it fails like corrupt data.
  EXPECT_EQ(CodeOf([&] { manager_.DecompressBuffer(packed, packedSize, unpacked, unpackedSize, 65536); }),
            OSTRAK_UNCOMPRESS);
  // The text unpacks to 100000 bytes, over the cap of 65536 given as the last argument. The failed
  // call must leave null, so the caller has no partial buffer to free.
  EXPECT_EQ(unpacked, nullptr);
  FreeMemAndNil(packed);

  const uint8_t presetDictionary[] = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00};
  const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(CodeOf([&] { manager_.DecompressBuffer(presetDictionary, 8, unpacked, unpackedSize); }),
            OSTRAK_UNCOMPRESS);
  EXPECT_EQ(CodeOf([&] { manager_.DecompressBuffer(garbage, 8, unpacked, unpackedSize); }), OSTRAK_UNCOMPRESS);
  // zlib's levels end at 9, so 42 is refused and surfaces as the engine's compression error.
  EXPECT_EQ(CodeOf([&] { manager_.CompressBuffer(garbage, 8, 42, packed, packedSize); }), OSTRAK_COMPRESS);

  // An assigned handler replaces zlib; its failures become the same errors.
  manager_.CompressHandler = [](const void*, int32_t inBytes, uint8_t level, void*& out, int32_t& outBytes) {
    if (level == 9) throw std::runtime_error("no");
    out = std::malloc(1);
    // Mixing the input size and the level into the result shows that both reach the handler: 8 + 2
    // = 10. The one allocated byte is never read, only freed.
    outBytes = inBytes + level;
  };
  manager_.CompressBuffer(garbage, 8, 2, packed, packedSize);
  EXPECT_EQ(packedSize, 10);
  FreeMemAndNil(packed);
  EXPECT_EQ(CodeOf([&] { manager_.CompressBuffer(garbage, 8, 9, packed, packedSize); }), OSTRAK_COMPRESS);
  EXPECT_EQ(packed, nullptr);
  // std::bad_alloc is not a std::runtime_error, so the translation into the engine error has to
  // cover more than the type thrown by the compression handler above.
  manager_.DecompressHandler = [](const void*, int32_t, void*&, int32_t&) { throw std::bad_alloc(); };
  EXPECT_EQ(CodeOf([&] { manager_.DecompressBuffer(garbage, 8, unpacked, unpackedSize); }), OSTRAK_UNCOMPRESS);

  // The engine error of a compression failure carries no context.
  try {
    // The throwing handler is still assigned, so this call fails as the one before it did; this
    // time the message is checked instead of the code.
    manager_.DecompressBuffer(garbage, 8, unpacked, unpackedSize);
  } catch (const EOstrakEngineError& e) {
    EXPECT_STREQ(e.what(), "OSTRAK Engine Error # 15002 Error uncompressing data");
  }
}

TEST_F(ServiceHandlersTest, DefaultTextIndexParams) {
  TOstrakLocaleStringList stopWords;
  TOstrakCharSet space;
  TOstrakCharSet include;
  manager_.GetDefaultTextIndexParams(stopWords, space, include);
  EXPECT_EQ(stopWords.Count(), 22);
  int index = 0;
  EXPECT_TRUE(stopWords.Find("which", index));
  for (int c = 1; c <= 32; ++c) EXPECT_TRUE(space.Contains(static_cast<uint8_t>(c))) << c;
  for (uint8_t c : std::string("*+,-./:;<=>\\`")) EXPECT_TRUE(space.Contains(c)) << c;
  EXPECT_FALSE(space.Contains(0));
  // The apostrophe is in neither set: it does not end a word, yet it is not kept in one either.
  // That is why "don't" is split into the single word "dont".
  EXPECT_FALSE(space.Contains('\''));
  for (uint8_t c : std::string("AZaz09_")) EXPECT_TRUE(include.Contains(c)) << c;
  EXPECT_TRUE(include.Contains(128));
  EXPECT_TRUE(include.Contains(254));
  // The upper edge of the set: 254 is still a word character, 255 is not.
  EXPECT_FALSE(include.Contains(255));
  EXPECT_FALSE(include.Contains('!'));
  EXPECT_FALSE(include.Contains('\''));
}

// The cases cover the rules of the splitter. An asterisk is a space character unless wildcards are
// on, words that differ only in case count as equal and the first spelling stays, and a word is
// cut to 60 characters with the rest dropped, not turned into a second word.
TEST_F(ServiceHandlersTest, SplittingWords) {
  struct Case {
    std::string text;
    bool wildcards;
    std::vector<std::string> words;
  } cases[] = {
      {"ab*c de", false, {"ab", "c", "de"}},
      {"ab*c de", true, {"ab*c", "de"}},
      {"don't stop", false, {"dont", "stop"}},
      {"  Lap;lap,LAP  ", false, {"Lap"}},  // the list keeps one of equal words
      {std::string(70, 'x') + " y", false, {std::string(60, 'x'), "y"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    TOstrakLocaleStringList words;
    // A leftover entry proves that the split replaces the contents of the list; even the empty
    // text has to remove it.
    words.Add("stale");
    Split(c.text, words, false, c.wildcards);
    EXPECT_EQ(Words(words), c.words) << c.text;
  }

  // Position mode keeps where each word starts.
  TOstrakLocaleStringList words;
  // Positions are zero-based offsets into the text: "kart" starts after two spaces at 2 and ends
  // at 5, two more spaces follow, and "pit" starts at 8.
  Split("  kart  pit", words, false, false);
  int index = 0;
  ASSERT_TRUE(words.Find("pit", index));
  EXPECT_EQ(words.Objects(index), 8);
  ASSERT_TRUE(words.Find("kart", index));
  EXPECT_EQ(words.Objects(index), 2);
}

TEST_F(ServiceHandlersTest, CountModeCapsAt65535) {
  std::string text;
  // 70000 repeats exceed the largest 16-bit value. The count must stop at 65535; a wrapped one
  // would read 70000 - 65536 = 4464. The single "once" afterwards shows that the limit applies to
  // each word by itself.
  for (int i = 0; i < 70000; ++i) text += "go ";
  text += "once";
  TOstrakLocaleStringList words;
  Split(text, words, true, false);
  int index = 0;
  ASSERT_TRUE(words.Find("go", index));
  EXPECT_EQ(words.Objects(index), 65535);
  ASSERT_TRUE(words.Find("once", index));
  EXPECT_EQ(words.Objects(index), 1);
}

// A 1 MB memo of 100,000 distinct words splits into the list adding them one
// by one gives: sorted, the first position of a repeated word kept. Adding
// each word to the sorted list took 9 s in a release build; the split takes
// about 50 ms there now (bench/word_split_bench times it).
TEST_F(ServiceHandlersTest, ManyDistinctWordsSplitIntoASortedList) {
  std::vector<std::string> distinct;
  std::string text = ostrak_test::DistinctWordsMemo(distinct);
  // Remembers where the repeated word begins, so that text.substr(repeatAt) later gives exactly
  // its upper-case spelling.
  const size_t repeatAt = text.size();
  text += "W" + distinct[0].substr(1);  // the first word again, upper case
  TOstrakLocaleStringList words;
  Split(text, words, false, false);
  ASSERT_EQ(words.Count(), 100000);
  // The expected order is plain byte order, so the comparison holds only while the list's own
  // ordering agrees with it for these words.
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(Words(words), distinct);
  int index = 0;
  // The search uses the upper-case spelling and must land on the entry added first: the 7
  // characters at the start of the text, with position 0 and not repeatAt.
  ASSERT_TRUE(words.Find(text.substr(repeatAt), index));
  EXPECT_EQ(words.Strings(index), text.substr(0, 7));
  EXPECT_EQ(words.Objects(index), 0);
}

TEST_F(ServiceHandlersTest, TextIndexHandlersNeverFailTheIndexing) {
  std::vector<std::string> offered;
  manager_.TextIndexTokenFilterHandler = [&](const std::string& table, const std::string& field,
                                             const std::string& token, bool& include) {
    EXPECT_EQ(table, "laps");
    EXPECT_EQ(field, "note");
    offered.push_back(token);
    // Throws before include is assigned, so "boom" stays in the list: a failing filter counts as
    // accepting the token. Only an explicit false, as for "the", drops one.
    if (token == "boom") throw std::runtime_error("filter failed");
    include = token != "the";
  };
  TOstrakLocaleStringList words;
  Split("the boom kart", words, false, false);
  EXPECT_EQ(offered, (std::vector<std::string>{"the", "boom", "kart"}));
  EXPECT_EQ(Words(words), (std::vector<std::string>{"boom", "kart"}));

  const char input[] = "raw text";
  const void* out = nullptr;
  int32_t outLength = 0;
  // Without a handler the output is the input pointer itself, so it must not be freed. Once a
  // handler has rewritten the text, the output is a separate buffer that the caller releases.
  manager_.DoTextIndexFilter("laps", "note", input, 8, out, outLength);  // no handler
  EXPECT_EQ(out, input);
  EXPECT_EQ(outLength, 8);

  manager_.TextIndexFilterHandler = [](const std::string&, const std::string&, std::string& text) {
    if (text == "fail") throw std::runtime_error("no");
    // The text grows from 8 to 10 characters, so the returned length has to come from the
    // handler's result and not from the input.
    text = "[" + text + "]";
  };
  manager_.DoTextIndexFilter("laps", "note", input, 8, out, outLength);
  ASSERT_NE(out, input);
  EXPECT_EQ(std::string(static_cast<const char*>(out), static_cast<size_t>(outLength)), "[raw text]");
  FreeMemAndNil(out);
  // The handler throws before changing the text, and the caller gets the original 4 bytes instead
  // of an exception.
  manager_.DoTextIndexFilter("laps", "note", "fail", 4, out, outLength);
  EXPECT_EQ(std::string(static_cast<const char*>(out), static_cast<size_t>(outLength)), "fail");
}

// While a trigger runs, the session counts as a client session; afterwards the mark returns to its
// earlier value, also when triggers nest or throw. Unlike the text index handlers, a failing
// trigger passes its exception on to the caller.
TEST_F(ServiceHandlersTest, TriggerRestoresTheClientMark) {
  FakeSession session;
  std::vector<bool> marksSeen;
  int depth = 0;
  manager_.RecordTriggerHandler = [&](uint8_t kind, TOstrakEngineSession* s, TOstrakDatabaseManager*,
                                      TOstrakCursor*, int32_t recordNumber, void*, void*) {
    marksSeen.push_back(s->GetClientSession());
    // Only the first call of kind 0 starts another trigger, and that one has kind 1, so the
    // nesting stops at two levels.
    if (kind == 0 && depth++ == 0) {
      // A trigger that changes another record runs the triggers again.
      manager_.DoRecordTrigger(1, s, nullptr, nullptr, recordNumber, nullptr, nullptr);
      marksSeen.push_back(s->GetClientSession());  // the inner call kept the outer mark
    }
    if (kind == 4) throw std::runtime_error("trigger failed");
  };
  manager_.DoRecordTrigger(0, &session, nullptr, nullptr, 5, nullptr, nullptr);
  // In order: the outer trigger on entry, the inner one, and the outer one after the inner has
  // returned. Had the inner call cleared the mark instead of restoring it, the third value would
  // be false.
  EXPECT_EQ(marksSeen, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(session.mark);

  EXPECT_THROW(manager_.DoRecordTrigger(4, &session, nullptr, nullptr, 5, nullptr, nullptr), std::runtime_error);
  EXPECT_FALSE(session.mark);

  // A session marked before keeps its mark.
  session.mark = true;
  EXPECT_THROW(manager_.DoRecordTrigger(4, &session, nullptr, nullptr, 5, nullptr, nullptr), std::runtime_error);
  EXPECT_TRUE(session.mark);

  // The other triggers follow the same rule; unassigned ones touch nothing.
  session.mark = false;
  bool sqlMark = false;
  manager_.SQLTriggerHandler = [&](TOstrakEngineSession* s, TOstrakDatabaseManager*, uint8_t type,
                                   const std::string& sql, double, int32_t rows) {
    // The mark is copied inside the handler because it is already back to false when DoSQLTrigger
    // returns.
    sqlMark = s->GetClientSession();
    EXPECT_EQ(type, 2);
    EXPECT_EQ(sql, "INSERT");
    EXPECT_EQ(rows, 3);
  };
  manager_.DoSQLTrigger(&session, nullptr, 2, "INSERT", 1.5, 3);
  EXPECT_TRUE(sqlMark);
  EXPECT_FALSE(session.mark);
  // With no error trigger assigned, the action the caller chose must come back unchanged.
  uint8_t action = daFail;
  manager_.DoRecordErrorTrigger(0, &session, nullptr, nullptr, -1, nullptr, std::runtime_error("x"), action);
  EXPECT_EQ(action, daFail);
  manager_.DoTransactionTrigger(1, &session, nullptr, nullptr);
  EXPECT_FALSE(session.mark);
}

TEST_F(ServiceHandlersTest, ServerEventsOnlyOnAServerEngine) {
  int calls = 0;
  manager_.ServerLogCountHandler = [&](int32_t& count) {
    ++calls;
    count = 17;
  };
  manager_.ServerConnectHandler = [&](bool, const std::string&, void*& userData) {
    ++calls;
    userData = &calls;
  };
  manager_.ServerLogRecordHandler = [&](int32_t number, TLogRecord& record) {
    ++calls;
    record.Data[0] = static_cast<uint8_t>(number);
  };
  TLogRecord record;
  // The nonzero fill makes the later zeros meaningful: the call must clear the record itself even
  // when it does not run the handler.
  std::memset(record.Data, 0xAA, sizeof record.Data);
  EXPECT_EQ(manager_.DoServerLogCount(), 0);
  EXPECT_EQ(manager_.DoServerConnect(true, "10.0.0.2"), nullptr);
  manager_.DoServerLogRecord(3, record);
  // All three handlers are assigned, yet none ran, because ServerEngine is still off and the calls
  // fall back to 0, null and a cleared record.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(record.Data[0], 0);
  EXPECT_EQ(record.Data[415], 0);

  manager_.ServerEngine = true;
  EXPECT_EQ(manager_.DoServerLogCount(), 17);
  // What the connect handler stores in userData becomes the return value.
  EXPECT_EQ(manager_.DoServerConnect(true, "10.0.0.2"), &calls);
  manager_.DoServerLogRecord(3, record);
  EXPECT_EQ(record.Data[0], 3);
  EXPECT_EQ(calls, 3);
  // The server flag alone is not enough: without a handler the count falls back to 0 again.
  manager_.ServerLogCountHandler = nullptr;
  EXPECT_EQ(manager_.DoServerLogCount(), 0);
}

TEST_F(ServiceHandlersTest, ServerProcedureRunsAsAClientSessionAndClearsTheMark) {
  manager_.ServerEngine = true;
  FakeSession session;
  // Starts marked on purpose. A trigger would put this mark back, but a server procedure leaves
  // the session unmarked, as the check after the call shows.
  session.mark = true;
  TOstrakServerProcedureCall call;
  call.ProcedureName = "Archive";
  // Stale output values, along with the old transfer entry below, must be gone by the time the
  // handler looks at the call; otherwise a reused call object would report results of an earlier
  // run.
  call.OutParamCount = 9;
  call.OutRecordSize = 9;
  call.OutBlobCount = 9;
  call.OutTransfer.Add("old", 3);
  bool markInside = false;
  manager_.ServerProcedureHandler = [&](TOstrakEngineSession* s, TOstrakServerProcedureCall& c) {
    markInside = s->GetClientSession();
    EXPECT_EQ(c.OutParamCount, 0);
    EXPECT_EQ(c.OutRecordSize, 0);
    EXPECT_EQ(c.OutBlobCount, 0);
    EXPECT_EQ(c.OutTransfer.Count(), 0u);
    EXPECT_EQ(c.OutFieldDefCapacity, MaxProcedureParams);
    // The output BLOB bytes belong to the call.
    std::string bytes = "lap sheet";
    const uint32_t handle = c.OutTransfer.Add(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Overwriting the source after Add shows that the transfer made its own copy: the handle still
    // resolves to "lap sheet".
    bytes.assign(bytes.size(), 'x');
    EXPECT_EQ(*c.OutTransfer.Resolve(handle), "lap sheet");
    // A handle that was not given out resolves to null, and so does 0.
    EXPECT_EQ(c.OutTransfer.Resolve(handle + 1), nullptr);
    EXPECT_EQ(c.OutTransfer.Resolve(0), nullptr);
    // Set after the reset, so this value must survive until the caller reads it.
    c.OutParamCount = 2;
  };
  manager_.DoServerProcedure(&session, call);
  EXPECT_TRUE(markInside);
  EXPECT_FALSE(session.mark);
  EXPECT_EQ(call.OutParamCount, 2);
}

TEST_F(ServiceHandlersTest, CustomFunctionResultStartsNull) {
  int32_t size = 0;
  // Any non-null pointer would do: it shows that the call clears the result itself, even with no
  // handler assigned.
  void* result = reinterpret_cast<void*>(&size);
  manager_.DoCustomFunction("LAPS", 0, nullptr, 0, nullptr, 1, 0, size, result, nullptr);
  EXPECT_EQ(result, nullptr);
  manager_.CustomFunctionHandler = [](const std::string& name, uint16_t, const void*, uint16_t, const void*,
                                      uint8_t, uint8_t, int32_t& resultSize, void*& resultBuffer,
                                      const TOstrakFieldTransfer* transfer) {
    EXPECT_EQ(resultBuffer, nullptr);
    EXPECT_EQ(transfer, nullptr);
    // The size is the length of the function name, 4 for "LAPS", which shows that the name arrives
    // and the size travels back. The buffer is only freed by the test, never read.
    resultSize = static_cast<int32_t>(name.size());
    resultBuffer = std::malloc(1);
  };
  manager_.DoCustomFunction("LAPS", 0, nullptr, 0, nullptr, 1, 0, size, result, nullptr);
  EXPECT_EQ(size, 4);
  FreeMemAndNil(result);
}

}  // namespace
}  // namespace ostrak
