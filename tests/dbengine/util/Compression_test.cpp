/*
 * Exercises the buffer helpers built on zlib: round trips at levels 0 to 9, streams made
 * elsewhere, damaged input, the output limit, error texts and the free-and-clear functions.
 * Compress and Decompress wrap the calls under test and pass the returned memory to Take, which
 * copies and frees it, so the tests themselves work on vectors. Input comes from Pattern, which
 * repeats and compresses well, or from Noise, which hardly compresses. Failing calls go through
 * ExpectFailure or ExpectDecompressFails, which compare the exact message; the latter also checks
 * that no output is handed back.
 */
#include "dbengine/util/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace ostrak {
namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, and an unpaired last digit is dropped. Adjacent string literals are
// joined by the compiler, so the long streams below arrive here as one string and may be split at
// any point.
Bytes HexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // Writes lower-case digits, high nibble first, so 0x9c gives "9c". Expected streams have to be
  // lower case too.
  for (uint8_t x : b) s += digits[x >> 4], s += digits[x & 15];
  return s;
}

// Copies the caller-owned result into a vector and frees it.
Bytes Take(void*& buf, size_t n) {
  // A null buffer with n == 0 is a valid empty range, so an empty result needs no special case.
  // The copy has to be made before the buffer is released.
  Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
  FreeMemAndNil(buf);
  return out;
}

// Expects success: a return value other than 0 is recorded as a failure, yet the helper goes on
// and still releases what it was given. Calls that should raise use CompressBuffer directly
// instead.
Bytes Compress(const Bytes& in, int level) {
  void* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(CompressBuffer(in.data(), in.size(), level, out, n), 0);
  return Take(out, n);
}

Bytes Decompress(const Bytes& in, size_t limit = kDefaultDecompressLimit) {
  void* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(DecompressBuffer(in.data(), in.size(), out, n, limit), 0);
  // Ties the two outputs together in both directions: an empty result comes back as a null
  // pointer, and a null pointer comes only with size 0. A caller may therefore test either one.
  EXPECT_EQ(out == nullptr, n == 0);
  return Take(out, n);
}

// zlib's own one-shot reader, independent of our loop.
Bytes ReferenceInflate(const Bytes& stream, size_t size) {
  // The spare byte keeps the buffer from being empty when size is 0. It also exposes output that
  // is one byte too long: n then becomes size + 1 and the caller's comparison fails, where an
  // exact buffer would give only a zlib error.
  Bytes out(size + 1);
  // Goes in as the capacity and comes back as the number of bytes written, which is why the vector
  // is cut to n afterwards.
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, stream.data(), stream.size()), Z_OK);
  out.resize(n);
  return out;
}

// Same bytes as the generator of the checked-in streams below.
Bytes Pattern(size_t n) {
  Bytes out(n);
  // Counts 0 to 250 over and over, with a mask that steps through 0, 1, 2, 3 every 20000 bytes.
  // For i = 20000 the remainder is 171 and the mask is 1, so the byte is 170. The period 251 is
  // prime, so it does not line up with power-of-two buffer sizes, and a block that is lost or
  // repeated shows. Changing this formula invalidates the stored streams.
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t((i % 251) ^ ((i / 20000) & 3));
  return out;
}

Bytes Noise(size_t n, unsigned seed) {
  // The standard fixes the sequence of mt19937 for a given seed, so the same size and seed give
  // the same bytes on each platform and a failing case can be repeated.
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

// Expects `fn` to raise the plain exception with exactly `message`.
template <class Fn>
void ExpectFailure(Fn fn, const std::string& message) {
  try {
    fn();
    // Reached only if fn returned normally. ADD_FAILURE records the miss without leaving the
    // function, so a test with several expectations still runs the rest.
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Decompression that must fail: the output stays null and 0 (the sanitizer
// run shows that nothing leaked).
void ExpectDecompressFails(const Bytes& in, const std::string& message, size_t limit = kDefaultDecompressLimit) {
  // Both outputs start with values a failed call must not leave behind: a non-null pointer and the
  // size 7. Finding null and 0 afterwards proves that the call wrote them; had they started out
  // cleared, a call that never touched them would pass too.
  int marker = 0;
  void* out = &marker;
  size_t n = 7;
  // Captures by reference so that the changes made to out and n before the exception are visible
  // in the checks that follow.
  ExpectFailure([&] { DecompressBuffer(in.data(), in.size(), out, n, limit); }, message);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(Compression, EmptyInputGivesTheShortStreamAtEachLevel) {
  // Empty input still yields a complete stream, not zero bytes. The streams for levels 1, 6 and 9
  // differ only in their second byte, while level 0 gives a longer one. The comparison is exact,
  // so it pins the bytes that zlib writes and not just their meaning.
  const std::pair<int, const char*> cases[] = {
      {0, "7801010000ffff00000001"}, {1, "7801030000000001"}, {6, "789c030000000001"}, {9, "78da030000000001"}};
  for (const auto& [level, hex] : cases) {
    // The braces {} make an empty vector, whose data() may be null, so this also covers a null
    // input pointer with size 0.
    const Bytes stream = Compress({}, level);
    EXPECT_EQ(ToHex(stream), hex) << "level " << level;
    EXPECT_TRUE(Decompress(stream).empty());
  }
}

TEST(Compression, RoundTripsAtEveryLevelAcrossTheFirstBlockBoundary) {
  // The sizes 65535, 65536 and 65537 lie just below, on and just above 64 KiB, so output that
  // exactly fills a block of that size is covered along with its neighbours. Noise takes the
  // compressed side over the same boundary, because its stream comes out slightly larger than the
  // input. Bytes{42} is one byte of value 42, not 42 bytes.
  const Bytes inputs[] = {Bytes{}, Bytes{42}, Noise(100000, 7), Pattern(65535), Pattern(65536), Pattern(65537),
                          Noise(65536, 8), Noise(65537, 9), Pattern(1 << 20)};
  for (int level = 0; level <= 9; ++level) {
    for (const Bytes& in : inputs) {
      const Bytes stream = Compress(in, level);
      // Reading the stream with zlib first separates the two directions: if this fails, the
      // compressor is wrong; if only the next check fails, the decompressor is. A round trip alone
      // would miss an error that both sides share.
      EXPECT_EQ(ReferenceInflate(stream, in.size()), in) << "level " << level << ", " << in.size() << " bytes";
      EXPECT_EQ(Decompress(stream), in) << "level " << level << ", " << in.size() << " bytes";
    }
  }
}

// Streams that CompressBuffer did not produce, so the reader is tested on block layouts its own
// writer may never choose. Each row gives a label for the failure message, the size of the
// original data and the stream in hex. The expected bytes are rebuilt with Pattern, so only the
// size has to be stored. The 70000-byte row is long enough to pass through all four mask values.
TEST(Compression, ReadsStreamsWrittenByAnotherZlibUser) {
  // Written by Python's zlib with the settings named, over Pattern(size).
  struct Case { const char* name; size_t size; const char* hex; } cases[] = {
      {"level 6", 70000,
       "789cedcf6757080a0080e14a5628b4242a89a644d110a2a9d010dacbaaac4aa5d2b01bda568b26a18ca2286d914d51f6"
       "d6505192fde5fe0de79ef7f9078f80a0d010e1a1c3868f1829326af41851b1b1e3c68b4b484a494f9099283b69b29cbc"
       "c214c5a94ad3a62baba8aaa96bccd09ca9356bb6b6ce9cb9ba7afa06f30ce72f5868b468b1b189a999b9c5124baba5cb"
       "965bdbd8daadb05fb96ab583a393b38bab9bbb87a7d79ab5ebd66ff0f6f1ddb869f396ad7efe01db028382b7878486ed"
       "088f888cdab96bf79ebdfbf647c7c4c61d884f484c4a4e493d78e8f091a369e9199959c78e67e7e4e6e5179c385978ea"
       "f499a2e2b3e7ce5f2829bd78a9acfcf2958acaab55d535b575f50dd71aafdf68ba79ebf69dbbf7ee3f78d8dcf2e8716b"
       "db93a7cf9ebf78f9eaf59bb7efde7ff8d8ded1d9f5a9bba7f7f397befeaf03df06bffff8f9ebf71f01ead4a953a74e9d"
       "3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ea"
       "d4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953ff97ea67ce169f3f5772e16269d9a5cbe515"
       "57ae565657d5d6d4d75d6bb8ded874e3d6cd3bb7efdd7d70bff9e1a396d6c74fda9e3d7df1fcd5cb37afdfbdfdf0befd"
       "6367c7a7ae9eeecfbd7d5fbef67f1bf83ef8f3c7ef5f7f050586080d151e3e6ce488512263468b898e1b2b3e5e52425a"
       "4a6682ecc4c993e4e5a6284c559ca6a43c5d55455d6d86c64ccd595adab3e7e8e8ced5d79b6730df70e1824546c68b4d"
       "4dcccd965858592e5b6abddcd66685dd4afbd5ab1c1d9c9d5c5ddcdd3c3dd678ad5bbb61bd8ff746dfcd9bb66ef1f7db"
       "161014b83d3834644758447854e4ae9d7b76efdb1bbd3f36e6405c427c52624af2c1d4c3878e1e494fcbcc3896957d3c"
       "37273fef4441e1c9d3a78aa853a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a9"
       "53a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e"
       "fd9faa3bbab9bbb87aadf1f05cbf61ed3adf8dde3e5bb66eda1cb0cdcf3f787b6050d88e90d0c8a8f088dd7b76eeda1f"
       "bd775fdc8198d8c4a4f884d483c929478e1e3a9c9199967e3c3beb585e7e4eeec9c28213678a4e9d3e77bef86ce9c50b"
       "25e5972f95555ebd5251535b55dd70adaefe4653e3f5db776edebaffe0eebd96470f9bdb9e3c6e7dfee2e9b3d76f5ebe"
       "7affe1edbb8ece8feddd3d5d9fbef4f57e1ef8d6fff5c7cfc1ef7ffefe121a2220386cb8f050915123468a8a8d1e335e"
       "7cec38296909c989b21364e4e4274d569caa3065bab2d23435751555cd991a33666b6bcd9aabab33c7609e9efe828586"
       "f3171b1b2d32333731b5b4b258b2dc7ae932bb1536b6ab56dbaf747276a04e9d3a75ead4a953a74e9d3a75ead4a953a7"
       "4e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a"
       "75ead4a953a74e9d3a75ead4a953a74e9d3af57faa3e424c74cc68f1f1e3c64a4b494ac84e9499202f3779d254c5290a"
       "cad3a729a9aba9aaccd49ca1a13d7b9696eedc393af30cf4f5162e986f68bc789191b999a98995e5120bebe5cb96aeb0"
       "b3b559bd6aa5bdb393a383bb9babcb1a2f4f8f0debd7addde8ebe3bd75cbe64ddb02fcfdb6070705ee080b0d898a8c08"
       "dfb37bd7cee8fdfbf61e888b8d494a4c883f989a927cf4c8e1439919e969d9c78f65e5e7e5e6149e3c515074e6f4a9f3"
       "e7ce165f2c2db970b9bcecd2d5ca8a2bb535d555d71aeaeb9a6e5c6fbc73fbd6cd07f7efdd7dd4d2fcf0495bebe317cf"
       "9f3d7df3fad5cb0fefdfbdedec68ffd8d3fda9abefcbe7de6f035ffb7ffef83ef8f7cfef21428202c3870d151e253292"
       "3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a953a74e9d3a75ead4a9ff8feaff017fdd"
       "804f"},
      {"512-byte window, memLevel 1", 1500,
       "18196260646266616563e7e0e4e2e6e1e5e3171014121611151397909492969195935750545256515553d7d0d4d2d6d1"
       "d5d33730343236313533b7b0b4b2b6b1b5b37770747276717573f7f0f4f2f6f1f5f30f080c0a0e090d0b8f888c8a8e89"
       "8d8b4f484c4a4e494d4bcfc8cccacec9cdcb2f282c2a2e292d2bafa8acaaaea9ad03007f0080ff7f8081828384858687"
       "88898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7"
       "b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7"
       "e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fa0001026266616563e7e0e4e2e6e1e5e317101412161115139790949296"
       "9195935750545256515553d7d0d4d2d6d1d5d33730343236313533b7b0b4b2b6b1b5b37770747276717573f7f0f4f2f6"
       "f1f5f30f080c0a0e090d0b8f888c8a8e898d8b4f484c4a4e494d4bcfc8cccacec9cdcb2f282c2a2e292d2bafa8acaaae"
       "a9adab6f6804007f0080ff82838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6"
       "a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6"
       "d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fa0001020304056263e7e0e4e2"
       "e6e1e5e3171014121611151397909492969195935750545256515553d7d0d4d2d6d1d5d33730343236313533b7b0b4b2"
       "b6b1b5b37770747276717573f7f0f4f2f6f1f5f30f080c0a0e090d0b8f888c8a8e898d8b4f484c4a4e494d4bcfc8ccca"
       "cec9cdcb2f282c2a2e292d2bafa8acaaaea9adab6f686c6a6e01007f0080ff85868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5"
       "c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5"
       "f6f7f8f9fa000102030405060708e2e4e2e6e1e5e3171014121611151397909492969195935750545256515553d7d0d4"
       "d2d6d1d5d33730343236313533b7b0b4b2b6b1b5b37770747276717573f7f0f4f2f6f1f5f30f080c0a0e090d0b8f888c"
       "8a8e898d8b4f484c4a4e494d4bcfc8cccacec9cdcb2f282c2a2e292d2bafa8acaaaea9adab6f686c6a6e696d6b07007f"
       "0080ff88898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4"
       "b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4"
       "e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fa000102030405060708090a0be2e1e5e317101412161115139790"
       "9492969195935750545256515553d7d0d4d2d6d1d5d33730343236313533b7b0b4b2b6b1b5b37770747276717573f7f0"
       "f4f2f6f1f5f30f080c0a0e090d0b8f888c8a8e898d8b4f484c4a4e494d4bcfc8cccacec9cdcb2f282c2a2e292d2bafa8"
       "acaaaea9adab6f686c6a6e696d6befe8ec02007f0080ff8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3"
       "a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3"
       "d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fa000102030405060708"
       "090a0b0c0d0ee2171014121611151397909492969195935750545256515553d7d0d4d2d6d1d5d33730343236313533b7"
       "b0b4b2b6b1b5b37770747276717573f7f0f4f2f6f1f5f30f080c0a0e090d0b8f888c8a8e898d8b4f484c4a4e494d4bcf"
       "c8cccacec9cdcb2f282c2a2e292d2bafa8acaaaea9adab6f686c6a6e696d6befe8eceaeee90504670098ff8e8f909192"
       "939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2"
       "c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2"
       "f3f411bad9ac"},
      {"full flush every 7000 bytes", 30000,
       "78da6260646266616563e7e0e4e2e6e1e5e3171014121611151397909492969195935750545256515553d7d0d4d2d6d1"
       "d5d33730343236313533b7b0b4b2b6b1b5b37770747276717573f7f0f4f2f6f1f5f30f080c0a0e090d0b8f888c8a8e89"
       "8d8b4f484c4a4e494d4bcfc8cccacec9cdcb2f282c2a2e292d2bafa8acaaaea9adab6f686c6a6e696d6befe8eceaeee9"
       "edeb9f3071d2e42953a74d9f3173d6ec3973e7cd5fb070d1e2254b972d5fb172d5ea356bd7addfb071d3e62d5bb76ddf"
       "b173d7ee3d7bf7ed3f70f0d0e123478f1d3f71f2d4e93367cf9dbf70f1d2e52b57af5dbf71f3d6ed3b77efdd7ff0f0d1"
       "e3274f9f3d7ff1f2d5eb376fdfbdfff0f1d3e72f5fbf7dfff1f317c3a8d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8"
       "d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8d747bd4eacd701000000"
       "ffffbaffe0e1a3c74f9e3e7bfee2e5abd76fdebe7bffe1e3a7cf5fbe7efbfee3e72f06462666165636760e4e2e6e1e5e"
       "3e7e0141216111513171094929691959397905452565155535750d4d2d6d1d5d3d7d03432363135333730b4b2b6b1b5b"
       "3b7b07472767175737770f4f2f6f1f5f3fff80c0a0e090d0b0f088c8a8e898d8b8f884c4a4e494d4b4f48cccacec9cdc"
       "bcfc82c2a2e292d2b2f28acaaaea9adabafa86c6a6e696d6b6f68eceaeee9edebefe0913274d9e3275daf4193367cd9e"
       "3377defc050b172d5eb274d9f2152b57ad5eb376ddfa0d1b376ddeb275dbf61d3b77eddeb377dffe03070f1d3e72f4d8"
       "f113274f9d3e73f6dcf90b172f5dbe72f5daf51b376fddbe73f7defd51af8f7a7dd4eba35e1ff5faa8d747bd3eeaf551"
       "af8f7a7dd4eba35e1ff5faa8d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8d747bd3eeaf551af8f7a9d58af03000000"
       "ffffeccfd36210500000d0add9cd56b36d7b6bb66ddbb6bd5543cdb66ddbb66dd74b3fd15bf7fcc1191a1e191d1b9f98"
       "9c9a9e999d9b5f585c5a5e595d5bdfd8dcdaded9dddb3f383c3a3e393d3bbfb8bcbabeb9bdbb7f787c7a7e797d7bfff8"
       "0d01f9090a1a06160e1e011109190515ed333a062616360e2e1e3e01211131092919f9170a4a2a6a1a5a3a7a06462666"
       "165636760e4e2e6e1e5e3e7e0141216111513171094929691959b9aff20a8a4aca2aaa6aea1a9a5ada3aba7afa068646"
       "c626a666e6169656d636b676f60e8e4ece2eae6eee1e9e5ede3ebe7efe018141c121a161e1119151d131b171f1098949"
       "c929a969e91999dfbeffc8cacec9fdf92b2fbfa0b0a8b8a4b4acbca2b2aabaa6b6aebea1b1a9b9a5b5adbda3b3abbba7"
       "b7af7f607008d4411dd4411dd4411dd4411dd4411dd4411dd4411dd4411dd4411dd4411dd441fd5fd52b6baaeb6a1bea"
       "9b1a5b9adb5a3bdabb3a7bbafb7a07fa87064786c74627c6a72667a6e76617e697165796d75637d6b73677b6f7760ff6"
       "8f0e4f8ecf4e2fceaf2e6faeef6e1fee9f1e5f9edf5e3fdeff4042407d82818683458047424441464345ff8c89818d85"
       "8b838f4748404c444a424e46f1858a92869a8e96819e899185998d95839d8b93879b8f57805f485044584c54425c4a52"
       "465a4e56feaba282b292aa8aba9aa686b696ae8ebe9ea181b191a989b999a585b595ad8dbd9da383b393ab8bbb9ba787"
       "b797af8fbf5f6040705068487858644474546c4c7c5c624272526a4a7a5a66c6f76f593f72b27fe6e6fd2ac82f2a2c29"
       "2e2bad28af027550ff6fea7f010000ffff5ab672c5ea556bd7ac5fb771c3e64d5bb76cdfb673c7ee5d7bf7ecdf77f0c0"
       "e143478f1c3f76f2c4e95367cf9c3f77f1c2e54b57af5cbf76f3c6ed5b77efdcbff7f0c1e3474f9f3c7ff6f2c5eb576f"
       "dfbc7ff7f1c3e74f5fbf7cfff6f3c76f46066626561676364e0e6e2e5e1e7e3e41016121511171314909692959197939"
       "45056525551575354d0d6d2d5d1d7d3d43036323531373334b0b6b2b5b1b7b3b47076727571777374f0f6f2f5f1f7fbf"
       "c080e0a0d090f0b0c888e8a8d898f8b8c484e4a4d494f4b4cc8cecacdc9cfcbcc282e2a2d292f2b2ca8aeaaada9afaba"
       "c686e6a6d696f6b6ce8eeeaede9efebe8913264f9a3a65fab4993366cf9a3b67febc850b162f5aba64f9b251af8f7a7d"
       "d4eba35e1ff5faa8d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8d747"
       "bd3eeaf551af8f7a9d58af03000000ffffeaeaede9ef9b3861f2a4a953a64f9b3963f6acb973e6cf5bb860f1a2a54b96"
       "2f5bb962f5aab56bd6afdbb861f3a6ad5bb66fdbb963f7aebd7bf6ef3b78e0f0a1a3478e1f3b79e2f4a9b367ce9fbb78"
       "e1f2a5ab57ae5fbb79e3f6adbb77eedf7bf8e0f1a3a74f9e3f7bf9e2f5abb76fdebffbf8e1f3a7af5fbe7ffbf9e33723"
       "0333132b0b3b1b270737172f0f3f9fa080b090a888b898a484b494ac8cbc9ca282b292aa8aba9aa686b696ae8ebe9ea1"
       "81b191a989b999a585b595ad8dbd9da383b393ab8bbb9ba787b797af8fbf5f6040705068487858644474546c4c7c5c62"
       "4272526a4a7a5a664676566e4e7e5e6141715169497959654575556d4d7d5d634373536b4b7b5b674777d7a8d747bd3e"
       "eaf551af8f7a7dd4ebc3c5eb00000000ffff03005b991d3c"},
      {"stored", 300,
       "7801012c01d3fe000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
       "292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758"
       "595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788"
       "898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8"
       "b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8"
       "e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fa000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
       "1e1f202122232425262728292a2b2c2d2e2f30fdb87f28"},
      {"fixed Huffman codes", 5000,
       "78016360646266616563e7e0e4e2e6e1e5e3171014121611151397909492969195935750545256515553d7d0d4d2d6d1"
       "d5d33730343236313533b7b0b4b2b6b1b5b37770747276717573f7f0f4f2f6f1f5f30f080c0a0e090d0b8f888c8a8e89"
       "8d8b4f484c4a4e494d4bcfc8cccacec9cdcb2f282c2a2e292d2bafa8acaaaea9adab6f686c6a6e696d6befe8eceaeee9"
       "edeb9f3071d2e42953a74d9f3173d6ec3973e7cd5fb070d1e2254b972d5fb172d5ea356bd7addfb071d3e62d5bb76ddf"
       "b173d7ee3d7bf7ed3f70f0d0e123478f1d3f71f2d4e93367cf9dbf70f1d2e52b57af5dbf71f3d6ed3b77efdd7ff0f0d1"
       "e3274f9f3d7ff1f2d5eb376fdfbdfff0f1d3e72f5fbf7dfff1f317c3a8d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8"
       "d747bd3eeaf551af8f7a7dd4eba35e1ff5faa8d747bd4e2faf030044fc80ea"},
      {"Huffman only", 400,
       "78010190016ffe000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
       "292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758"
       "595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788"
       "898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8"
       "b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8"
       "e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fa000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
       "1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d"
       "4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d"
       "7e7f808182838485868788898a8b8c8d8e8f9091929394fe34a5a2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decompress(HexBytes(c.hex)), Pattern(c.size)) << c.name;
}

// A zlib stream marks its own end, so the reader can stop there with input left over. Callers may
// therefore pass a buffer longer than the stream, but get no sign that extra bytes were present.
TEST(Compression, BytesAfterTheStreamAreIgnored) {
  Bytes stream = Compress(Pattern(1000), 6);
  stream.push_back(0xAB);
  stream.push_back(0xCD);
  EXPECT_EQ(Decompress(stream), Pattern(1000));
}

TEST(Compression, BadInputRaisesAndReturnsNothing) {
  const Bytes good = Compress(Noise(5000, 3), 6);
  Bytes flipped = good;
  // XOR with 0x55 flips four bits, so the byte is certain to change whatever its value was.
  // Depending on where it falls, the damage shows while decoding or only in the checksum at the
  // end; both give the same message.
  flipped[good.size() / 2] ^= 0x55;
  Bytes badTrailer = good;
  // Touches only the checksum that closes the stream. All 5000 bytes have been decoded by the time
  // the mismatch is found, so the reader must discard a complete result.
  badTrailer.back() ^= 1;
  const Bytes truncatedHalf(good.begin(), good.begin() + good.size() / 2);
  // Leaves two of the four checksum bytes. The data itself is whole, but the stream never reaches
  // its end and has to be refused.
  const Bytes truncatedTrailer(good.begin(), good.end() - 2);
  const std::string text = "not a zlib stream";

  // The first two bytes of a zlib stream, read as one big-endian number, must be divisible by 31.
  // Here 'n' and 'o' give 0x6E6F = 28271, which leaves 30, so the header is rejected before any
  // data is decoded.
  ExpectDecompressFails(Bytes(text.begin(), text.end()), "Decompression error: data error");
  ExpectDecompressFails(flipped, "Decompression error: data error");
  ExpectDecompressFails(badTrailer, "Decompression error: data error");
  // Input that runs out gives "buffer error", while input that contradicts itself gives "data
  // error". The same split holds for the empty and the one-byte input below.
  ExpectDecompressFails(truncatedHalf, "Decompression error: buffer error");
  ExpectDecompressFails(truncatedTrailer, "Decompression error: buffer error");
  // No input at all is an error, unlike the stream that Compress makes from empty data, which is
  // valid and decodes to nothing.
  ExpectDecompressFails(Bytes{}, "Decompression error: buffer error");
  // With braces this is a single byte of value 0x78, not a vector of 120 zeros.
  ExpectDecompressFails(Bytes{0x78}, "Decompression error: buffer error");
}

TEST(Compression, PresetDictionaryStreamStopsAtOnce) {
  // A stream that asks for a preset dictionary: inflate answers Z_NEED_DICT
  // on every call, which must not make the output grow without end.
  ExpectDecompressFails(HexBytes("78BB000000010300"), "Decompression error: need dictionary");

  // The same for a real stream made with a dictionary.
  const Bytes dict = Pattern(300);
  const Bytes data = Pattern(5000);
  // The empty braces zero the structure, which leaves zalloc, zfree and opaque null. deflateInit
  // reads these fields and takes null to mean zlib's default allocator.
  z_stream s{};
  ASSERT_EQ(deflateInit(&s, 6), Z_OK);
  // Has to come after deflateInit and before the first deflate call, because the stream header,
  // written by that call, records that a dictionary is needed.
  ASSERT_EQ(deflateSetDictionary(&s, dict.data(), uInt(dict.size())), Z_OK);
  // deflateBound gives an upper limit for the compressed size, so one deflate call with Z_FINISH
  // can write everything and return Z_STREAM_END without a loop.
  Bytes stream(deflateBound(&s, data.size()));
  // The cast only satisfies the type of next_in, which is not const by default; deflate reads this
  // buffer and does not write to it.
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = uInt(data.size());
  s.next_out = stream.data();
  s.avail_out = uInt(stream.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written; total_out is read while the deflate state is
  // still alive.
  stream.resize(s.total_out);
  deflateEnd(&s);
  ExpectDecompressFails(stream, "Decompression error: need dictionary");
}

TEST(Compression, OutputNeverGoesPastTheCallersLimit) {
  const Bytes in = Pattern(100000);
  const Bytes stream = Compress(in, 9);
  // The limit is inclusive: 100000 bytes fit a limit of 100000, while 99999 below fails. The next
  // line, with 196608, shows that a larger limit changes nothing.
  EXPECT_EQ(Decompress(stream, 100000), in);
  EXPECT_EQ(Decompress(stream, 65536 * 3), in);
  // Going over the limit raises the same text as corrupt data, so a caller cannot tell the two
  // apart by the message. The result is refused as a whole, not cut down to the part that fits.
  ExpectDecompressFails(stream, "Decompression error: data error", 99999);
  ExpectDecompressFails(stream, "Decompression error: data error", 65536);
  ExpectDecompressFails(stream, "Decompression error: data error", 0);
  // A limit of 0 still accepts a stream that decodes to nothing, although it rejects the
  // 100000-byte stream above. The following line checks the same edge with one byte and a limit of
  // 1.
  EXPECT_TRUE(Decompress(Compress({}, 6), 0).empty());
  EXPECT_EQ(Decompress(Compress({5}, 6), 1), Bytes{5});

  // A small stream that would inflate to 64 MB stops at the limit.
  const Bytes bomb = Compress(Bytes(64u << 20, 0), 9);
  ASSERT_LT(bomb.size(), 100000u);
  // The limit of 1 MiB is a 64th of the full output. The reader therefore has to check it while
  // inflating and release what it has gathered so far.
  ExpectDecompressFails(bomb, "Decompression error: data error", 1u << 20);
}

TEST(Compression, ResultChecksAndBadLevel) {
  // Results that are not errors pass through unchanged: Z_OK is 0 and Z_STREAM_END is 1. The codes
  // in the table below are negative, and those raise.
  EXPECT_EQ(CheckCompressResult(Z_OK), Z_OK);
  EXPECT_EQ(CheckDecompressResult(Z_STREAM_END), Z_STREAM_END);
  const std::pair<int, const char*> codes[] = {
      {Z_ERRNO, "file error"},          {Z_STREAM_ERROR, "stream error"}, {Z_DATA_ERROR, "data error"},
      {Z_MEM_ERROR, "insufficient memory"}, {Z_BUF_ERROR, "buffer error"}, {Z_VERSION_ERROR, "incompatible version"}};
  for (const auto& [code, text] : codes) {
    // The capture is written code = code because C++17 does not let a lambda capture a structured
    // binding directly. Each code runs through both checks, which share the error text and differ
    // only in the prefix.
    ExpectFailure([code = code] { CheckCompressResult(code); }, std::string("Compression error: ") + text);
    ExpectFailure([code = code] { CheckDecompressResult(code); }, std::string("Decompression error: ") + text);
  }

  int marker = 0;
  void* out = &marker;
  size_t n = 3;
  const uint8_t in[4] = {1, 2, 3, 4};
  // zlib takes levels 0 to 9, plus -1 for its default, so 10 is refused during setup. As in
  // ExpectDecompressFails, the outputs start out non-null and non-zero to show that the failing
  // call clears them.
  ExpectFailure([&] { CompressBuffer(in, sizeof in, 10, out, n); }, "Compression error: stream error");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0u);
}

// Records what its owner's pointer holds at the moment of destruction. ref is bound to the pointer
// variable itself, so the destructor sees its current value and not the one from construction. The
// answer goes through sawNull to a bool outside, because the object is gone when the test looks.
struct Watched {
  Watched*& ref;
  bool* sawNull;
  ~Watched() { *sawNull = ref == nullptr; }
};

TEST(Compression, FreeAndClearHelpers) {
  void* block = std::malloc(16);
  FreeMemAndNil(block);
  EXPECT_EQ(block, nullptr);
  FreeMemAndNil(block);  // nothing when already null
  // A char* cannot bind to a void*& parameter, which is why typed buffers need a helper other than
  // FreeMemAndNil.
  char* text = static_cast<char*>(std::malloc(4));
  FreeBufferAndNil(text);
  EXPECT_EQ(text, nullptr);

  bool sawNull = false;
  Watched* obj = nullptr;
  // The pointer is still null here, so this checks that freeing nothing is accepted and does no
  // harm.
  FreeAndNilObject(obj);
  // The initializer binds ref to the variable obj, not to its present null value. Once the
  // assignment completes, the object refers to the very pointer that owns it.
  obj = new Watched{obj, &sawNull};
  FreeAndNilObject(obj);
  EXPECT_EQ(obj, nullptr);
  // The order matters when a destructor reaches back through the owner's pointer: it finds null
  // there and not an object that is half destroyed. sawNull starts as false, so this also proves
  // that the destructor ran.
  EXPECT_TRUE(sawNull);  // the reference was cleared before the destructor ran
}

}  // namespace
}  // namespace ostrak
