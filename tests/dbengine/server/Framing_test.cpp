// The message format over loopback with the test dispatcher: compression
// bytes, the enciphered region and padding (against openssl and Python's
// zlib), malformed frames, error replies, pings and callback exchanges; and
// the message unit's own arithmetic and typed reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/util/Compression.h"
#include "platform/FdWait.h"
#include "tests/dbengine/server/ServerTestSupport.h"

namespace ostrak::testing {
namespace {

using Bytes = std::vector<uint8_t>;

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

uint16_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EOstrakEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The message unit on its own.

TEST(RemoteMessageTest, TotalsAndCompressionBytes) {
  EXPECT_EQ(RemoteTotalFor(0), 32u);
  EXPECT_EQ(RemoteTotalFor(5), 32u);
  EXPECT_EQ(RemoteTotalFor(6), 40u);
  EXPECT_EQ(RemoteTotalFor(0xFFFFFFFFull), 27 + 0xFFFFFFFFull + 6);  // no 32-bit wrap
  struct {
    uint64_t total;
    bool ok;
  } totals[] = {{0, false}, {20, false}, {26, false}, {27, false}, {31, false}, {32, true},
                {33, false}, {65536, true}, {65544, false}, {0x100000000ull, false}};
  for (const auto& c : totals) EXPECT_EQ(IsAcceptableTotal(c.total, 65536), c.ok) << c.total;
  EXPECT_EQ(CompressionByte(0, 6), 60);
  EXPECT_EQ(CompressionByte(6, 6), 6);
  EXPECT_EQ(UsedCompressionLevel(62), 2);
  EXPECT_EQ(SessionCompressionLevel(62), 6);
  EXPECT_EQ(ChooseCompressionLevel(44600, 6, 16), 0);
  EXPECT_EQ(ChooseCompressionLevel(44600, 6, 17), 1);
  EXPECT_EQ(ChooseCompressionLevel(44600, 6, 1025), 6);
  EXPECT_EQ(ChooseCompressionLevel(41000, 6, 10), 6);
  EXPECT_EQ(ChooseCompressionLevel(44600, 0, 5000), 0);
}

TEST(RemoteMessageTest, TypedReadsRefuseMismatchesWithoutCopying) {
  StartedEngine engine;
  TOstrakRemoteMessage m;
  m.Reset();
  m.WriteU16(0x1234);
  m.WriteString("abcdef");
  m.Pack(engine.Engine.EngineSignatureDigest, 500, 0, 0, nullptr);
  ASSERT_TRUE(m.Unpack(nullptr, 65536));

  uint8_t small[4] = {9, 9, 9, 9};
  EXPECT_EQ(ErrorOf([&] { m.ReadU8(); }), OSTRAK_UNCOMPRESS);   // a u16 is not a u8
  EXPECT_EQ(ErrorOf([&] { m.ReadU32(); }), OSTRAK_UNCOMPRESS);  // nor a u32
  EXPECT_EQ(m.ReadU16(), 0x1234);
  EXPECT_EQ(ErrorOf([&] { m.ReadBytesMax(small, sizeof small); }), OSTRAK_UNCOMPRESS);
  EXPECT_EQ(small[0], 9);  // nothing copied past the refusal
  EXPECT_EQ(ErrorOf([&] { m.ReadString(5); }), OSTRAK_UNCOMPRESS);
  EXPECT_EQ(m.ReadString(6), "abcdef");
  EXPECT_TRUE(m.AtEnd());
  EXPECT_EQ(ErrorOf([&] { m.ReadString(); }), OSTRAK_UNCOMPRESS);  // past the end

  // A value whose length runs past the data, though the buffer is larger.
  TOstrakRemoteMessage lying;
  lying.Reset();
  lying.WriteU32(7);
  lying.Pack(engine.Engine.EngineSignatureDigest, 500, 0, 0, nullptr);
  const uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(lying.Bytes() + 27, &huge, 4);
  ASSERT_TRUE(lying.Unpack(nullptr, 65536));
  EXPECT_EQ(ErrorOf([&] { lying.ReadU32(); }), OSTRAK_UNCOMPRESS);
}

// ResetBuffer leaves exactly 64 KiB of zeros, whatever the message before it
// was: written, packed, received into, inflated or grown past 64 KiB.
TEST(RemoteMessageTest, ResetLeavesSixtyFourKiBOfZeros) {
  StartedEngine engine;
  const auto digest = engine.Engine.EngineSignatureDigest;
  struct Case {
    const char* name;
    std::function<void(TOstrakRemoteMessage&)> use;
  } cases[] = {
      {"written and packed",
       [&](TOstrakRemoteMessage& m) {
         m.Reset();
         m.WriteString(std::string(5000, 'w'));
         m.Pack(digest, 500, 0, 0, nullptr);
       }},
      {"received into",
       [](TOstrakRemoteMessage& m) {
         m.Reserve(40000);
         std::memset(m.Bytes(), 'r', 40000);
       }},
      {"inflated",
       [&](TOstrakRemoteMessage& m) {
         TOstrakRemoteMessage packed;
         packed.Reset();
         packed.WriteString(std::string(30000, 'i'));
         packed.Pack(digest, 500, 6, 6, nullptr);
         m.Reserve(packed.Header.TotalLength);
         std::memcpy(m.Bytes(), packed.Bytes(), packed.Header.TotalLength);
         m.Header.TotalLength = packed.Header.TotalLength;
         ASSERT_TRUE(m.Unpack(nullptr, 1 << 20));
         EXPECT_EQ(m.ReadString(), std::string(30000, 'i'));
       }},
      {"grown past 64 KiB",
       [](TOstrakRemoteMessage& m) {
         m.Reset();
         m.WriteString(std::string(200000, 'g'));
       }},
  };
  TOstrakRemoteMessage m;
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the second time on a kept buffer
      c.use(m);
      m.ResetBuffer();
      ASSERT_EQ(m.Capacity(), kRemoteBufferStep) << c.name;
      EXPECT_EQ(std::count(m.Bytes(), m.Bytes() + m.Capacity(), 0), static_cast<std::ptrdiff_t>(kRemoteBufferStep))
          << c.name << " round " << round;
      EXPECT_EQ(m.Header.DataLength, 0u) << c.name;
      EXPECT_EQ(m.ReadPosition(), kRemoteHeaderSize) << c.name;
    }
  }
}

// An account that records what a message claims and refuses past a limit.
struct CountingMemory : IOstrakMessageMemory {
  uint64_t Limit = UINT64_MAX;
  uint64_t Held = 0;
  void ClaimMessageMemory(uint64_t bytes) override {
    if (Held + bytes > Limit) throw std::runtime_error("no memory");
    Held += bytes;
  }
  void ReleaseMessageMemory(uint64_t bytes) override {
    ASSERT_LE(bytes, Held);
    Held -= bytes;
  }
};

// A message claims what its buffer takes beyond 64 KiB before it grows, and
// gives it back as the buffer shrinks, moves on or goes.
TEST(RemoteMessageTest, GrowthIsClaimedFromTheAccountAndGivenBack) {
  StartedEngine engine;
  const auto digest = engine.Engine.EngineSignatureDigest;
  CountingMemory memory;
  {
    TOstrakRemoteMessage m;
    m.SetMemory(&memory);
    m.Reset();
    m.WriteString(std::string(60000, 'a'));
    EXPECT_EQ(memory.Held, 0u);
    m.WriteString(std::string(200000, 'b'));
    EXPECT_EQ(memory.Held, m.Capacity() - kRemoteBufferStep);
    EXPECT_EQ(m.Capacity(), 4 * kRemoteBufferStep);

    // A reserve beyond what it comes to is given back once packed.
    m.Reserve(2u << 20);
    EXPECT_EQ(memory.Held, (2u << 20) - kRemoteBufferStep);
    m.Pack(digest, 0, 0, 0, nullptr);
    m.TrimToTotal();
    EXPECT_EQ(m.Capacity(), 4 * kRemoteBufferStep);
    EXPECT_EQ(memory.Held, 3 * kRemoteBufferStep);
    TOstrakRemoteMessage check;
    check.Reserve(m.Header.TotalLength);
    std::memcpy(check.Bytes(), m.Bytes(), m.Header.TotalLength);
    check.Header.TotalLength = m.Header.TotalLength;
    ASSERT_TRUE(check.Unpack(nullptr, 1 << 20));
    EXPECT_EQ(check.ReadString(), std::string(60000, 'a'));
    EXPECT_EQ(check.ReadString(), std::string(200000, 'b'));

    // Refused: the buffer and the claim stay as they were.
    memory.Limit = memory.Held + kRemoteBufferStep;
    EXPECT_THROW(m.Reserve(1u << 20), std::runtime_error);
    EXPECT_EQ(m.Capacity(), 4 * kRemoteBufferStep);
    EXPECT_EQ(memory.Held, 3 * kRemoteBufferStep);
    memory.Limit = UINT64_MAX;

    // Moved away, the claim goes along; assigned over, the old one is freed.
    TOstrakRemoteMessage saved(std::move(m));
    EXPECT_EQ(memory.Held, 3 * kRemoteBufferStep);
    m.Reset();
    m.WriteString(std::string(100000, 'c'));
    EXPECT_EQ(memory.Held, 4 * kRemoteBufferStep);
    m = std::move(saved);
    EXPECT_EQ(memory.Held, 3 * kRemoteBufferStep);
    m.ResetBuffer();
    EXPECT_EQ(memory.Held, 0u);
    m.Reset();
    m.WriteString(std::string(100000, 'd'));
    EXPECT_EQ(memory.Held, kRemoteBufferStep);
  }
  EXPECT_EQ(memory.Held, 0u);
}

// Over loopback.

class ThreadedFramingTest : public ::testing::Test {
 protected:
  ServerFixture server_;
  std::unique_ptr<TestClient> Connect(int64_t version = 44600) {
    return std::make_unique<TestClient>(server_.Port(), version);
  }
  // The reply to a request for a reply of `size` data bytes, as received.
  Bytes ReplyOfSize(TestClient& client, uint32_t size, uint8_t used, uint8_t session) {
    client.Send(kReplyOfSize, [&](TOstrakRemoteMessage& m) { m.WriteU32(size); }, used, session);
    TOstrakRemoteMessage reply;
    Bytes raw;
    EXPECT_TRUE(client.Receive(reply, &raw));
    EXPECT_EQ(reply.Header.DataLength, size);
    return raw;
  }
};

TEST_F(ThreadedFramingTest, CompressionBytesFollowTheSessionLevelAndTheClientVersion) {
  struct {
    int64_t version;
    uint32_t size;
    uint8_t expected;
  } cases[] = {{44600, 10, 60}, {44600, 500, 61}, {44600, 5000, 6},
               {41000, 10, 6},  {41000, 500, 6},  {41000, 5000, 6}};
  for (const auto& c : cases) {
    auto client = Connect(c.version);
    client->Handshake(false);
    // The request itself travels uncompressed and says session level 6.
    const Bytes raw = ReplyOfSize(*client, c.size, 0, 6);
    EXPECT_EQ(raw[20], c.expected) << c.version << " " << c.size;
  }
  // Byte 62: inflated at level 2, and the session level becomes 6.
  auto client = Connect();
  client->Handshake(false);
  EXPECT_EQ(ReplyOfSize(*client, 10, 2, 6)[20], 60);
  // Level 0 compresses nothing.
  EXPECT_EQ(ReplyOfSize(*client, 5000, 0, 0)[20], 0);
}

TEST_F(ThreadedFramingTest, CompressedReplyInflatesWithPythonZlib) {
  auto client = Connect();
  client->Handshake(false);
  const Bytes raw = ReplyOfSize(*client, 5000, 0, 6);
  uint32_t dataLength = 0;
  std::memcpy(&dataLength, raw.data() + 23, 4);
  ASSERT_LT(dataLength, 5000u);
  TempFolder folder;
  WriteFile(folder.File("data"), Bytes(raw.begin() + 27, raw.begin() + 27 + dataLength));
  const std::string plain = RunCommand("python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open('" +
                                folder.File("data") + "','rb').read()))\"");
  ASSERT_EQ(plain.size(), 5000u);
  EXPECT_EQ(plain.substr(0, 4), std::string("\x84\x13\0\0", 4));  // the value's length, 4996
  EXPECT_EQ(plain.substr(4), std::string(4996, 'r'));
}

TEST_F(ThreadedFramingTest, GoldenBytesInTheClearAndEnciphered) {
  const std::string password = "wire password";
  server_.Host.Schedule = KeyScheduleOf(password);
  auto client = Connect();
  // The handshake and its reply travel in the clear: 5 data bytes, total 32.
  Bytes raw;
  client->Handshake(true, server_.Host.Schedule, &raw);  // and from now on enciphered
  Bytes expected(server_.Engine.Engine.EngineSignatureDigest.begin(),
                 server_.Engine.Engine.EngineSignatureDigest.end());
  for (uint8_t b : {32, 0, 0, 0, /*compression*/ 0, /*status*/ 0, 0, /*data length*/ 5, 0, 0, 0,
                    /*value*/ 1, 0, 0, 0, 1}) {
    expected.push_back(b);
  }
  EXPECT_EQ(raw, expected);

  client->Send(kEcho, [](TOstrakRemoteMessage& m) { m.WriteString("Z"); });
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(client->Receive(reply, &raw));
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(reply.ReadString(), "Z");
  // Bytes 28 to 31 are the data's last four bytes, as sent; 20 to 27 are one
  // block, which openssl deciphers into the header's tail and the first data byte.
  EXPECT_EQ(Bytes(raw.begin() + 28, raw.end()), (Bytes{0, 0, 0, 'Z'}));
  TempFolder folder;
  WriteFile(folder.File("block"), Bytes(raw.begin() + 20, raw.begin() + 28));
  const std::string plain = RunCommand("openssl enc -d -bf-cbc -nopad -K " + Md5Hex(password) +
                                " -iv 0000000000000000 -provider legacy -provider default -in " +
                                folder.File("block") + " 2>/dev/null");
  EXPECT_EQ(plain, std::string("\0\0\0\5\0\0\0\1", 8));
  EXPECT_NE(Bytes(raw.begin() + 20, raw.begin() + 28), (Bytes{0, 0, 0, 5, 0, 0, 0, 1}));
}

TEST_F(ThreadedFramingTest, PaddingIsZero) {
  auto client = Connect();
  client->Handshake(false);
  client->Send(kEcho, [](TOstrakRemoteMessage& m) { m.WriteString("ab"); });
  TOstrakRemoteMessage reply;
  Bytes raw;
  ASSERT_TRUE(client->Receive(reply, &raw));
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(Bytes(raw.begin() + 33, raw.end()), Bytes(7, 0));
}

// Each malformed frame closes its connection without a reply (or gives a
// 15002 error reply and keeps it, where a value is wrong), while a second
// client is served throughout.
TEST_F(ThreadedFramingTest, MalformedFramesCloseOnlyTheirConnection) {
  server_.Engine.Engine.MaxMessageSize = 1 << 20;
  auto bystander = Connect();
  bystander->Handshake(false);
  const auto digest = server_.Engine.Engine.EngineSignatureDigest;
  auto header = [&](uint32_t total) {
    Bytes bytes(digest.begin(), digest.end());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(total >> (8 * i)));
    return bytes;
  };
  auto padded = [&](uint32_t total) {
    Bytes bytes = header(total);
    bytes.resize(std::max<size_t>(total, 20), 0);
    return bytes;
  };
  auto packed = [&](const std::function<void(TOstrakRemoteMessage&)>& write, uint8_t level) {
    TOstrakRemoteMessage m;
    m.Reset();
    write(m);
    m.Pack(digest, kEcho, level, level, nullptr);
    return Bytes(m.Bytes(), m.Bytes() + m.Header.TotalLength);
  };
  auto setLength = [](Bytes bytes, uint32_t dataLength) {
    std::memcpy(bytes.data() + 23, &dataLength, 4);
    return bytes;
  };
  const Bytes compressed = packed([](TOstrakRemoteMessage& m) { m.WriteString(std::string(3000, 'x')); }, 6);
  uint32_t compressedLength = 0;
  std::memcpy(&compressedLength, compressed.data() + 23, 4);
  // About 1 MiB of zeros in a small request.
  const Bytes bomb = packed([](TOstrakRemoteMessage& m) { m.WriteString(std::string(1 << 20, '\0')); }, 9);
  ASSERT_LT(bomb.size(), 65536u);
  Bytes wrongDigest = packed([](TOstrakRemoteMessage& m) { m.WriteString("x"); }, 0);
  wrongDigest[3] ^= 1;

  struct Case {
    const char* name;
    Bytes bytes;
    bool loggedIn;
  } cases[] = {
      {"wrong digest", wrongDigest, false},
      {"total 0", padded(0), false},
      {"total 20", padded(20), false},
      {"total 26", padded(26), false},
      {"total 27", padded(27), false},
      {"total 33", padded(33), false},
      {"64 KiB + 8 before login", header(65536 + 8), false},
      {"above the limit", header((1 << 20) + 8), true},
      {"data length past the total", setLength(packed([](TOstrakRemoteMessage& m) { m.WriteU8(1); }, 0), 100),
       false},
      {"truncated compressed data", setLength(compressed, compressedLength / 2), false},
      {"zip bomb", bomb, false},
  };
  for (const Case& c : cases) {
    auto client = Connect();
    if (c.loggedIn) {
      client->Send(kLogin);
      TOstrakRemoteMessage reply;
      ASSERT_TRUE(client->Receive(reply)) << c.name;
    }
    client->SendRaw(c.bytes);
    EXPECT_TRUE(client->ClosedByServer()) << c.name;
    ExpectEcho(*bystander, c.name);
  }
  EXPECT_TRUE(server_.Host.Logged("Internal error processing request"));  // the failed inflations

  // A wrong value is the handler's error: a 15002 reply, the connection stays.
  auto client = Connect();
  client->Handshake(false);
  for (auto write : std::vector<std::function<void(TOstrakRemoteMessage&)>>{
           [](TOstrakRemoteMessage& m) { m.WriteU16(1); },  // a u16 where a u8 belongs
           [](TOstrakRemoteMessage& m) { m.WriteU8(1); },   // then nothing more
       }) {
    client->Send(kTyped, write);
    TOstrakRemoteMessage reply;
    ASSERT_TRUE(client->Receive(reply));
    EXPECT_EQ(reply.Header.Code, OSTRAK_UNCOMPRESS);
  }
  ExpectEcho(*client, "still here");
  // A string longer than its destination (8 bytes).
  client->Send(kTyped, [](TOstrakRemoteMessage& m) {
    m.WriteU8(1);
    m.WriteU16(2);
    m.WriteU32(3);
    m.WriteI64(4);
    m.WriteF64(5.5);
    m.WriteString("nine char");
  });
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(reply.Header.Code, OSTRAK_UNCOMPRESS);
}

TEST_F(ThreadedFramingTest, SlowSenderIsCutOffAfterTheTimeOut) {
  server_.Host.TimeoutMs = 1000;
  auto client = Connect();
  const Bytes bytes = client->Packed(kEcho, [](TOstrakRemoteMessage& m) { m.WriteString(std::string(64, 's')); });
  // One byte every 300 ms: each wait is short, the whole message (over 20 s,
  // 20 times the time-out) is not, so the cut must come before its last byte.
  ASSERT_GE(bytes.size() * 300, 20000u);
  bool closed = false;
  size_t sent = 0;
  for (; sent < bytes.size() && !closed; ++sent) {
    try {
      client->SendRaw(Bytes{bytes[sent]});
    } catch (const std::exception&) {
      closed = true;
    }
    closed = closed || client->ClosedByServer(300);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, bytes.size()) << "the whole message went through";
  ExpectEcho(*Connect(), "others still served");
}

// A request's bytes may come all at once with the next ones behind them, in
// pieces split anywhere, or stop with the peer gone; a reply may not fit the
// socket until its reader catches up. Each is served as a whole message, in
// order, and a fast client beside them is answered throughout.
TEST_F(ThreadedFramingTest, PipelinedSplitAndDroppedRequestsBesideAFastClient) {
  auto fast = Connect();
  fast->Handshake(false);
  auto echo = [](const std::string& text) {
    return [text](TOstrakRemoteMessage& m) { m.WriteString(text); };
  };
  auto expectReply = [](TestClient& client, const std::string& text) {
    TOstrakRemoteMessage reply;
    ASSERT_TRUE(client.Receive(reply)) << text;
    EXPECT_EQ(reply.ReadString(), text);
    EXPECT_TRUE(reply.AtEnd()) << text;
  };

  // Three requests in one send: three replies, in order, nothing run together.
  auto pipelined = Connect();
  pipelined->Handshake(false);
  Bytes three;
  const std::string texts[] = {"first", "second", std::string(3000, 't')};
  for (const std::string& text : texts) {
    const Bytes one = pipelined->Packed(kEcho, echo(text));
    three.insert(three.end(), one.begin(), one.end());
  }
  pipelined->SendRaw(three);
  for (const std::string& text : texts) expectReply(*pipelined, text);

  // One request in pieces: cut inside the digest, at the end of the total,
  // inside the first cipher block and one byte before the end; the fast
  // client is answered at every pause.
  auto split = Connect();
  split->Handshake(false);
  const std::string text(200, 'p');
  const Bytes bytes = split->Packed(kEcho, echo(text));
  const size_t cuts[] = {7, 20, 23, bytes.size() - 1, bytes.size()};
  size_t from = 0;
  for (size_t cut : cuts) {
    split->SendRaw(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                         bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    from = cut;
    if (cut == bytes.size()) break;
    ExpectEcho(*fast, "beside the split request at " + std::to_string(cut));
    TOstrakRemoteMessage early;
    EXPECT_FALSE(split->Receive(early, nullptr, 50)) << "a reply before the whole request, cut " << cut;
  }
  expectReply(*split, text);
  ExpectEcho(*split, "the split client goes on");

  // Half a request, then gone: only that connection ends.
  {
    auto dropped = Connect();
    dropped->Handshake(false);
    const Bytes half = dropped->Packed(kEcho, echo(std::string(500, 'd')));
    dropped->SendRaw(Bytes(half.begin(), half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2)));
  }
  ExpectEcho(*fast, "after a dropped client");

  // A reply far larger than the socket holds, read only after a while.
  auto late = Connect();
  late->Handshake(false);
  constexpr uint32_t kLarge = 8u << 20;
  late->Send(kReplyOfSize, [&](TOstrakRemoteMessage& m) { m.WriteU32(kLarge); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ExpectEcho(*fast, "while a large reply waits for room");
  TOstrakRemoteMessage large;
  ASSERT_TRUE(late->Receive(large));
  EXPECT_EQ(large.Header.DataLength, kLarge);
  ExpectEcho(*late, "after the large reply");
  ExpectEcho(*pipelined, "the pipelined client goes on");
}

TEST_F(ThreadedFramingTest, ErrorRepliesByClientVersion) {
  struct {
    int64_t version;
    uint16_t code;
    std::string table;
    bool numbers;
  } cases[] = {{40800, 9729, "data/sub/laps.dat", false},
               {40900, 8711, "C:\\races\\laps.dat", true},
               {44600, 8711, "laps", true}};
  for (const auto& c : cases) {
    auto client = Connect(c.version);
    client->Handshake(false);
    client->Send(kEngineError, [&](TOstrakRemoteMessage& m) {
      m.WriteU16(c.code);
      m.WriteString(c.table);
    });
    TOstrakRemoteMessage reply;
    ASSERT_TRUE(client->Receive(reply));
    EXPECT_EQ(reply.Header.Code, c.code);
    const std::vector<std::string> expected = {"joe", "laps", "laps", "Lap", "ByKart", "it failed", "proc", "event"};
    for (const auto& text : expected) EXPECT_EQ(reply.ReadString(), text) << c.version;
    if (c.numbers) {
      EXPECT_EQ(reply.ReadU32(), 7u);
      EXPECT_EQ(reply.ReadU32(), 9u);
    }
    EXPECT_TRUE(reply.AtEnd());
  }
  // 9729 is everyday business; other errors are logged with the request.
  int logged = 0;
  for (const auto& entry : server_.Host.Entries()) {
    if (entry.Message.rfind("Engine error [", 0) == 0) {
      ++logged;
      EXPECT_EQ(entry.RequestCode, kEngineError);
      EXPECT_EQ(entry.UserName, "tester");
      EXPECT_EQ(entry.EventType, 2);
    }
  }
  EXPECT_EQ(logged, 2);

  auto client = Connect(40900);
  client->Handshake(false);
  client->Send(kPlainError, [](TOstrakRemoteMessage& m) { m.WriteString("plain trouble"); });
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(reply.Header.Code, OSTRAK_REMOTEUNKNOWN);
  for (int slot = 1; slot <= 8; ++slot) EXPECT_EQ(reply.ReadString(), slot == 6 ? "plain trouble" : "") << slot;
  EXPECT_EQ(reply.ReadU32(), 0u);
  EXPECT_EQ(reply.ReadU32(), 0u);

  client->Send(4242);  // nothing the dispatcher knows
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(reply.Header.Code, OSTRAK_REMOTEINVREQUEST);
}

// A reply that cannot have its share of the server's memory for replies is
// refused with 11016 and the session goes on.
TEST_F(ThreadedFramingTest, AReplyBeyondTheReplyMemoryIsRefused) {
  server_.Host.ReplyMemory = 1u << 20;
  auto client = Connect();
  client->Handshake(false);
  client->Send(kReplyOfSize, [](TOstrakRemoteMessage& m) { m.WriteU32(2u << 20); });
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(reply.Header.Code, OSTRAK_OSENOMEM);
  ExpectEcho(*client, "still served");
  EXPECT_EQ(ReplyOfSize(*client, 900000, 0, 0).size(), RemoteTotalFor(900000));
  EXPECT_TRUE(ServerEventually([&] { return server_.Host.ReplyBudget.InUse() == 0; }));
}

// A reply waiting for a client that does not read holds its share until it
// is sent or the client leaves; a reply that finds no share waits for it,
// and gives up at once when its own client leaves.
TEST_F(ThreadedFramingTest, SlowReadersHoldTheReplyMemoryAndOthersWaitForIt) {
  server_.Host.TimeoutMs = 30000;
  server_.Host.ReplyMemory = 6u << 20;
  auto slow = Connect();
  slow->Handshake(false);
  slow->Send(kSlow);  // 4 MiB, never read
  ASSERT_TRUE(ServerEventually([&] { return server_.Host.ReplyBudget.InUse() >= (4u << 20) - kRemoteBufferStep; }));

  auto leaving = Connect();
  leaving->Handshake(false);
  leaving->Send(kSlow);
  leaving.reset();
  EXPECT_TRUE(ServerEventually([&] { return server_.Host.Logged("insufficient operating system memory"); }));

  auto waiting = Connect();
  waiting->Handshake(false);
  waiting->Send(kSlow);
  TOstrakRemoteMessage reply;
  EXPECT_FALSE(waiting->Receive(reply, nullptr, 300));
  slow.reset();
  ASSERT_TRUE(waiting->Receive(reply));
  EXPECT_EQ(reply.Header.Code, 0);
  EXPECT_EQ(reply.ReadString().size(), 4u << 20);
  EXPECT_TRUE(ServerEventually([&] { return server_.Host.ReplyBudget.InUse() == 0; }));
}

TEST_F(ThreadedFramingTest, PingGetsNoReplyAndKeepsTheHandshake) {
  auto client = Connect();
  client->Send(kPing);
  client->Send(kWhere);
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(client->Receive(reply));  // the first message back answers kWhere
  EXPECT_EQ(reply.ReadU8(), 0);
  EXPECT_EQ(reply.ReadU8(), 1);  // still in the handshake after the ping
  client->Send(kWhere);
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(reply.ReadU8(), 0);
  EXPECT_EQ(reply.ReadU8(), 0);  // the first reply ended it
}

class ThreadedCallbackTest : public ThreadedFramingTest {
 protected:
  void SetUp() override {
    client_ = Connect();
    client_->Handshake(false);
  }
  void StartCallback(uint16_t kind) {
    client_->Send(kCallback, [&](TOstrakRemoteMessage& m) { m.WriteU16(kind); });
  }
  void ExpectCallbackMessage(uint16_t kind) {
    TOstrakRemoteMessage message;
    ASSERT_TRUE(client_->Receive(message));
    EXPECT_EQ(message.Header.Code, OSTRAK_REMOTECALLBACK);
    EXPECT_EQ(message.ReadU16(), kind);
    EXPECT_EQ(message.ReadString(), "question");
  }
  void Answer(uint8_t answer) {
    client_->Send(REQUEST_CALLBACKRESPONSE, [&](TOstrakRemoteMessage& m) { m.WriteU8(answer); });
  }
  // The outer reply: its bytes must be those of the reply built around the
  // callback, as if there had been none.
  void ExpectOuterReply(uint8_t answer, uint8_t inCallback) {
    TOstrakRemoteMessage reply;
    Bytes raw;
    ASSERT_TRUE(client_->Receive(reply, &raw));
    TOstrakRemoteMessage expected;
    expected.Reset();
    expected.WriteString("before");
    expected.WriteU8(answer);
    expected.WriteU8(inCallback);
    expected.Pack(server_.Engine.Engine.EngineSignatureDigest, 0, 0, 0, nullptr);
    EXPECT_EQ(raw, Bytes(expected.Bytes(), expected.Bytes() + expected.Header.TotalLength));
  }
  std::unique_ptr<TestClient> client_;
};

TEST_F(ThreadedCallbackTest, AnsweredCallbackKeepsTheOuterReply) {
  StartCallback(3);
  ExpectCallbackMessage(3);
  Answer(0x42);
  ExpectOuterReply(0x42, 0);
}

TEST_F(ThreadedCallbackTest, NestedRequestIsServedWithTheInCallbackFlag) {
  StartCallback(6);
  ExpectCallbackMessage(6);
  client_->Send(kWhere);
  TOstrakRemoteMessage nested;
  ASSERT_TRUE(client_->Receive(nested));
  EXPECT_EQ(nested.ReadU8(), 1);
  client_->Send(kPing);  // no reply, even here
  Answer(0x17);
  ExpectOuterReply(0x17, 0);
}

TEST_F(ThreadedCallbackTest, OneWayCallbackWaitsForNothing) {
  StartCallback(2);
  ExpectCallbackMessage(2);
  ExpectOuterReply(kDefaultAnswer, 0);
}

TEST_F(ThreadedCallbackTest, DepthBeyondTheLimitTakesTheDefaultUnsent) {
  StartCallback(3);
  ExpectCallbackMessage(3);
  for (uint32_t depth = 1; depth < kMaxCallbackDepth; ++depth) {
    StartCallback(3);  // a nested request that asks again
    ExpectCallbackMessage(3);
  }
  StartCallback(3);  // one too deep: answered at once with the default
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(client_->Receive(reply));
  EXPECT_EQ(reply.Header.Code, 0);
  EXPECT_EQ(reply.ReadString(), "before");
  EXPECT_EQ(reply.ReadU8(), kDefaultAnswer);
  EXPECT_EQ(reply.ReadU8(), 1);
  for (uint32_t depth = kMaxCallbackDepth; depth > 0; --depth) {
    Answer(static_cast<uint8_t>(depth));
    ExpectOuterReply(static_cast<uint8_t>(depth), depth > 1 ? 1 : 0);
  }
}

TEST_F(ThreadedCallbackTest, TimeOutGivesTheDefault) {
  server_.Host.TimeoutMs = 300;
  StartCallback(7);
  ExpectCallbackMessage(7);
  ExpectOuterReply(kDefaultAnswer, 0);
}

TEST_F(ThreadedCallbackTest, ClosedClientGivesTheDefaultAndEndsTheConnection) {
  StartCallback(8);
  ExpectCallbackMessage(8);
  client_.reset();
  const int64_t deadline = platform::MonotonicMs() + 20000;
  while (server_.Host.Detached == 0 && platform::MonotonicMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_.Host.Detached, 1);
  ExpectEcho(*Connect(), "next");
}

}  // namespace
}  // namespace ostrak::testing
