/*
 * Checks the Blowfish block cipher against fixed vectors, both block by block (ECB) and chained
 * (CBC), and pins the memory layout of its context. Test data is kept as hex text: FromHex turns
 * it into bytes for BlowfishInit and the block calls, and ToHex turns results back for comparison.
 * The chained calls carry state in the context from one block to the next, so blocks have to go
 * through in order, and BlowfishResetChain comes before each new pass over the same context.
 */
#include "dbengine/util/Blowfish.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace ostrak {
namespace {

// The layout is fixed at compile time: two 8-byte blocks, then S, then P. S spans 4112 - 16 = 4096
// bytes, the size of four tables of 256 32-bit words. Moving or resizing a field here stops the
// build instead of failing a test.
static_assert(offsetof(TOstrakBlowfishContext, IV) == 0);
static_assert(offsetof(TOstrakBlowfishContext, Feedback) == 8);
static_assert(offsetof(TOstrakBlowfishContext, S) == 16);
static_assert(offsetof(TOstrakBlowfishContext, P) == 4112);

// Takes two digits a step, so "0A1B" gives 0x0A and 0x1B. The bound i + 1 drops an unpaired last
// digit and lets an empty string give an empty vector.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // High nibble first: 0x4E gives '4', then 'E'. Results are compared as text, so expected strings
  // must use upper-case digits.
  for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}

struct EcbCase { const char* key; const char* plain; const char* cipher; };

void CheckEcb(const EcbCase& c) {
  const auto key = FromHex(c.key);
  const auto plain = FromHex(c.plain);
  TOstrakBlowfishContext ctx;
  // The vector may be null here because single-block calls do not chain.
  BlowfishInit(ctx, key.data(), key.size(), nullptr);
  uint8_t out[8];
  BlowfishEncryptBlock(ctx, plain.data(), out);
  EXPECT_EQ(ToHex(out, 8), c.cipher) << "key " << c.key;
  // Deciphers over its own input, so this also checks that source and destination may be the same
  // buffer. The ciphertext has to be compared first, since this call overwrites it.
  BlowfishDecryptBlock(ctx, out, out);
  EXPECT_EQ(ToHex(out, 8), c.plain) << "key " << c.key;
}

TEST(Blowfish, PublishedEcbVectors) {
  const EcbCase cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const auto& c : cases) CheckEcb(c);
}

TEST(Blowfish, VariableKeyLengthSeries) {
  // Key F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677 cut to 1..24 bytes.
  const std::string fullKey = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
  const char* expected[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (size_t len = 1; len <= 24; ++len) {
    // Two digits make one byte: len 3 gives "F0E1D2", checked against expected[2]. The string
    // needs a name because EcbCase holds bare pointers, and c_str() must stay valid until CheckEcb
    // returns.
    const std::string key = fullKey.substr(0, 2 * len);
    CheckEcb({key.c_str(), "FEDCBA9876543210", expected[len - 1]});
  }
}

TEST(Blowfish, KeysOfOneToEightyBytesMatchReferenceImplementation) {
  // Random keys and blocks enciphered by an independent implementation.
  const EcbCase cases[] = {
      {"3C", "A33472D7FBE17A01", "388B6EED44BB6261"},
      {"29389332E6", "05FBA06BCB80B2B6", "6902ADD363D732B1"},
      {"C027AE2D9593EA489E0CBCBAECD82ECC", "FF3BD9FBCB84D7F5", "C2A6934358E3E6BF"},
      {"0C72421934DBF048F6753EE9F080CD9DF5CDDD67968904104CEAFAB86685F8EEFEDE1194A2EA32E084E75DD9F52088FFBD3163D24AE6072F",
       "00E72A657E3D1689", "06EBE4C428CE41BA"},
      {"B64F02A0FB4572F243942BD551459CD2C74C64C00736C7251AB1B40D0DF3A79BE6A63EFEEE574E69DEACEA7723CC1164581718E760F70A426F46525FC78BD9D428C49C5FB05986ED",
       "FED493EF5AA6F6E3", "48E14443DB07E03B"},
      {"3D8C306D76022FE8A9D05D0DB450B46E388F6D968943338731DF57361EB65E36A08D2095A15285832007D283D4071D31780B9E3E30B3A1E913CEA16EECDA3DBF80C795B61DDF0C90A9943E98D5A30AAF",
       "651C39533E3C1340", "908D746BA983B04A"},
  };
  for (const auto& c : cases) CheckEcb(c);

  // Bytes past the 72nd never reach the key schedule.
  const auto key80 = FromHex(cases[5].key);
  // The case is picked by position. If rows are moved, this stops the test before 80 bytes are
  // read from a shorter key.
  ASSERT_EQ(key80.size(), 80u);
  TOstrakBlowfishContext a, b;
  BlowfishInit(a, key80.data(), 80, nullptr);
  BlowfishInit(b, key80.data(), 72, nullptr);
  // P has 18 words of 4 bytes, so 72 key bytes fill it exactly. Equal P and S mean that both
  // contexts encipher alike, with no need to compare blocks.
  EXPECT_EQ(std::memcmp(a.P, b.P, sizeof a.P), 0);
  EXPECT_EQ(std::memcmp(a.S, b.S, sizeof a.S), 0);
}

TEST(Blowfish, EmptyKeyIsRefused) {
  TOstrakBlowfishContext ctx;
  // A real byte is passed so that the refusal can only come from the length 0, not from a null
  // pointer.
  const uint8_t key = 1;
  EXPECT_THROW(BlowfishInit(ctx, &key, 0, nullptr), platform::Exception);
}

TEST(Blowfish, CbcVector) {
  const auto key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  const auto iv = FromHex("FEDCBA9876543210");
  std::vector<uint8_t> data(32, 0);
  // The text fills 28 of the 32 bytes; the last four stay zero and pad it to four whole blocks.
  std::memcpy(data.data(), "7654321 Now is the time for ", 28);
  const std::vector<uint8_t> plain = data;
  const std::string want = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";

  TOstrakBlowfishContext ctx;
  BlowfishInit(ctx, key.data(), key.size(), iv.data());
  // BlowfishInit must load the vector into Feedback as well, so that chaining can start without a
  // separate reset.
  EXPECT_EQ(ToHex(ctx.Feedback, 8), "FEDCBA9876543210");
  for (size_t i = 0; i < data.size(); i += 8) BlowfishEncryptChained(ctx, &data[i], &data[i]);
  EXPECT_EQ(ToHex(data.data(), data.size()), want);

  // Deciphering in place from the start of the chain restores the text.
  BlowfishResetChain(ctx);
  // In CBC each ciphertext block is needed to decipher the next one. Working in place overwrites
  // it, so the call has to keep a copy before it writes the plaintext.
  for (size_t i = 0; i < data.size(); i += 8) BlowfishDecryptChained(ctx, &data[i], &data[i]);
  EXPECT_EQ(data, plain);

  // Separate output buffers give the same result as in place.
  BlowfishResetChain(ctx);
  std::vector<uint8_t> out(32);
  for (size_t i = 0; i < plain.size(); i += 8) BlowfishEncryptChained(ctx, &plain[i], &out[i]);
  EXPECT_EQ(ToHex(out.data(), out.size()), want);
}

TEST(Blowfish, ChainMakesEqualBlocksDifferAndResetRepeats) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  TOstrakBlowfishContext ctx;
  BlowfishInit(ctx, key, sizeof key, nullptr);
  // A null vector has to mean eight zero bytes; the comparison with the unchained block at the end
  // depends on it.
  for (uint8_t b : ctx.IV) EXPECT_EQ(b, 0);

  const uint8_t block[8] = {'K', 'o', 'r', 'v', 'e', 'x', '!', 0};
  uint8_t first[8], second[8], again[8];
  BlowfishEncryptChained(ctx, block, first);
  BlowfishEncryptChained(ctx, block, second);
  // The first call enciphers block XOR zero, the second block XOR first, so equal input gives
  // different output.
  EXPECT_NE(std::memcmp(first, second, 8), 0);
  BlowfishResetChain(ctx);
  BlowfishEncryptChained(ctx, block, again);
  EXPECT_EQ(std::memcmp(first, again, 8), 0);

  // With a zero vector the first chained block is the plain encipherment.
  uint8_t ecb[8];
  BlowfishEncryptBlock(ctx, block, ecb);
  // XOR with zero leaves the block unchanged, so both paths hand the cipher the same eight bytes.
  EXPECT_EQ(std::memcmp(first, ecb, 8), 0);
}

TEST(Blowfish, XorBytesMayWriteOverAnInput) {
  uint8_t a[5] = {1, 2, 3, 4, 0xFF};
  const uint8_t b[5] = {1, 0, 1, 0, 0x0F};
  // The destination is also the first input. By byte: 1^1=0, 2^0=2, 3^1=2, 4^0=4, 0xFF^0x0F=0xF0.
  XorBytes(a, b, a, 5);
  const uint8_t want[5] = {0, 2, 2, 4, 0xF0};
  EXPECT_EQ(std::memcmp(a, want, 5), 0);
}

}  // namespace
}  // namespace ostrak
