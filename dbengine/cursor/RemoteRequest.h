// One request of a remote session, as cursors and statements make it: the
// session's request lock held from the first value to the last read (and
// released, buffers shrunk, also when anything raises), the connection made
// sure of, the values written and packed, the exchange run with `serve`
// answering the server's callbacks, the reply's error raised, then `reply`
// reading the reply's values.
#pragma once

#include <cstdint>
#include <functional>

#include "dbengine/storage/SessionManager.h"

namespace ostrak {

void RunRemoteRequest(TOstrakSessionManager& session, uint16_t code, const std::function<void()>& values,
                      const TOstrakCallbackServer& serve, const std::function<void()>& reply);

}  // namespace ostrak
