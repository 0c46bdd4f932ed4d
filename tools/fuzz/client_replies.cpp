// Fuzz target: a server's byte stream read by a remote client. Byte 0 picks
// the server's version; the rest is the data of one reply, read in the
// order a result cursor reads its statement's reply: the cursor's handle,
// name and flags, the open reply (definition block, state, index), cursor
// states, field definitions with their expression trees; then whatever is
// left is served as server callbacks (a u16 kind, then the kind's values)
// and, kept as the cursor's reply copy, read as cursor states. Only engine
// errors may come out; nothing is sent (the session never connects).
#include <cstdint>
#include <cstring>
#include <memory>

#include "dbengine/core/RemoteMessage.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"
#include "tools/fuzz/TableImages.h"

namespace repliesfuzz {

namespace {

using namespace ostrak;

constexpr int64_t kVersions[] = {40400, 40800, 41600, 41900, 43000, 44600};

void LoadReply(TOstrakRemoteMessage& reply, const uint8_t* data, size_t size) {
  reply.Reset();
  reply.Reserve(kRemoteHeaderSize + size);
  if (size > 0) std::memcpy(reply.Bytes() + kRemoteHeaderSize, data, size);
  reply.Header.DataLength = static_cast<uint32_t>(size);
  reply.Header.TotalLength = static_cast<uint32_t>(kRemoteHeaderSize + size);
  reply.Header.WriteTo(reply.Bytes());
}

template <typename F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const platform::EDatabaseError&) {
    // A malformed reply is an engine error; the next step reads on.
  }
}

}  // namespace

int ReadReply(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  TOstrakEngineManager& engine = fuzz::Engine();
  TOstrakSessionManager session(&engine);
  session.SetClientSession(true);
  session.SetRemote(true);
  session.ServerVersion = kVersions[data[0] % (sizeof kVersions / sizeof kVersions[0])];
  TOstrakDatabaseManager db(&session, "db", "");
  LoadReply(session.Reply(), data + 1, size - 1);
  std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(&db, true));
  Guarded([&] {
    cursor->ReadRemoteCursorInfo();
    // A result cursor sends no close or free request.
    cursor->ResultSet = true;
    cursor->Open(true);
  });
  if (!cursor->IsOpen()) return 0;
  Guarded([&] { cursor->ReadRemoteCursorState(); });
  Guarded([&] { cursor->ReadRemoteFieldDefs(); });
  TOstrakRemoteMessage answer;
  for (int i = 0; i < 16 && !session.ReplyAtEnd(); ++i) {
    Guarded([&] {
      answer.Reset();
      CoreOf(*cursor).parts_->remote.ServeCallback(session.ReadReplyU16(), session.Reply(), answer);
    });
  }
  Guarded([&] {
    LoadReply(session.Reply(), data + 1, size - 1);
    cursor->KeepReplyCopy();
    for (int i = 0; i < 16 && cursor->GetRemoteReplyRemaining() > 0; ++i) cursor->ReadRemoteCursorStateFromCopy();
  });
  return 0;
}

}  // namespace repliesfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return repliesfuzz::ReadReply(data, size); }
#endif
