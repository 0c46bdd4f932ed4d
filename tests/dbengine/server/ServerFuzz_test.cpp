// The server's fuzz targets in the normal test run: every seed of a target,
// then a bounded, repeatable run of mutations of its seeds (FuzzMutation.h;
// KORVEX_FUZZ_ROUNDS and KORVEX_FUZZ_SEED lengthen and vary it). A target
// aborts on a broken invariant; the sanitizers catch the rest. The budgets
// keep each target to seconds under the sanitizers.
#define KORVEX_FUZZ_NO_ENTRY
#include "tools/fuzz/client_replies.cpp"
#include "tools/fuzz/server_config.cpp"
#include "tools/fuzz/server_frames.cpp"
#include "tools/fuzz/server_login.cpp"
#include "tools/fuzz/server_requests.cpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/FuzzMutation.h"

namespace {

using namespace ostrak::testing::fuzzrun;

// Byte runs of the wire: little-endian counts and lengths at their limits,
// the frame signature (a second header inside a message), and short texts
// the requests look up. Fragments are C strings, so no zero bytes.
const std::vector<const char*> kWireFragments = {
    "\xff\xff\xff\xff", "\xff\xff\xff\x7f", "\x01\x01\x01\x01", "\x14", "\x1b", "\x08", "\x80", "\xf8", "\xfa",
    "\xff", "\x01", "\x02", "\x04", "\x09", "\x0b",
    "\xa4\xf3\xcf\xfa\xf5\xd2\xf9\xd6\xc8\x84\x44\x70\x02\x85\x8f\xdb", "\x01t", "\x03ann", "\x04laps",
    "\x06Memory", "\x03../", "192.168.1.*", "*"};

TEST(ServerFuzz, FramesSeedsAndMutations) {
  RunTarget("server_frames", MutationsPerSeed(15), framesfuzz::SendStream, kWireFragments, 0);
}

// The first byte picks the file format.
TEST(ServerFuzz, ConfigSeedsAndMutations) {
  RunTarget("server_config", MutationsPerSeed(60), configfuzz::LoadBody, kWireFragments, 1);
}

TEST(ServerFuzz, LoginSeedsAndMutations) {
  RunTarget("server_login", MutationsPerSeed(1000), loginfuzz::TakeBlock, kWireFragments, 0);
}

// The first byte picks the request.
TEST(ServerFuzz, RequestsSeedsAndMutations) {
  RunTarget("server_requests", MutationsPerSeed(3), requestsfuzz::ServeRequest, kWireFragments, 1);
}

// The first byte picks the server's version.
TEST(ServerFuzz, ClientRepliesSeedsAndMutations) {
  RunTarget("client_replies", MutationsPerSeed(60), repliesfuzz::ReadReply, kWireFragments, 1);
}

}  // namespace
