// Result tables on disk: a SELECT ... INTO table and a saved result are the
// same bytes whatever way the rows were generated (grouping, DISTINCT, TOP,
// set operations, the plain loop). The digests below were taken from the
// files the engine wrote before its result generation was made cheaper; a
// change in the files' layout must show here as a new digest, on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dbengine/core/EngineManager.h"
#include "tests/support/Md5Hex.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"

namespace ostrak::testing {
namespace {

const std::vector<FieldShape> kLapFields = {{"transp", kTypeInteger},  {"tempo", kTypeInteger},
                                            {"nome", kTypeString, 10}, {"hits", kTypeSmallInt},
                                            {"media", kTypeFloat},     {"giorno", kTypeDate}};

constexpr size_t kLastUpdateAt = 63, kLastUpdateEnd = 71;

class SqlResultFiles : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    const char* names[] = {"Rossi", "rossi", "Bianchi", "Verdi", "ROSSI"};
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t n = 0; n < 240; ++n) {
      std::vector<FieldValue> row = {(n * 7) % 13,
                                     40 + (n * 37) % 61,
                                     std::string(names[n % 5]),
                                     (n * 11) % 97,
                                     static_cast<double>(n % 17) / 4.0,
                                     int64_t{738000} + n / 20};
      // Some nulls in every column but the first.
      if (n % 19 == 3) row[1] = FieldValue{};
      if (n % 23 == 5) row[2] = FieldValue{};
      if (n % 29 == 7) row[3] = FieldValue{};
      rows.push_back(row);
    }
    Fill("laps", kLapFields, rows, {IndexShape{"bytempo", {2, 1}, {}}});
  }

  // `stamp`: the data header's last-update time, masked (it is the clock's).
  std::string FileDigest(const std::string& path, bool stamp) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stamp && bytes.size() >= kLastUpdateEnd)
      std::fill(bytes.begin() + kLastUpdateAt, bytes.begin() + kLastUpdateEnd, 0);
    return Md5Hex(bytes);
  }

  // The digests of a table's data and index files, " "-separated.
  std::string TableDigest(const std::string& table) {
    return FileDigest(folder.Path() + table + ".dat", true) + " " +
           FileDigest(folder.Path() + table + ".idx", false);
  }
};

const struct {
  const char* select;
  const char* into;   // the table's digests after SELECT ... INTO
  const char* saved;  // after SaveResult of the same query without INTO
} kQueries[] = {
    {"SELECT transp, MIN(tempo), MAX(tempo), COUNT(*), AVG(tempo), SUM(hits), AVG(giorno) FROM "
     "laps GROUP BY transp",
     "0a5ea4d0ad593e2c385f1a5cd67c6c81 78bc99e5657b4510a9882c0b459554ec",
     "1a9a7a9c60feee438c3b64813e46551c d6558d0d7bbfa935805b115a22b6c525"},
    {"SELECT nome, COUNT(nome), STDDEV(media) FROM laps GROUP BY nome HAVING COUNT(nome) > 10 "
     "ORDER BY nome DESC",
     "fc77c8313d413f48c8cf679b2d97325f 9f06fe1e6464b984a4663ee2ff2a812e",
     "69990305766fd631d1ecd3a45f2bc288 44d54a70074770c0b7130562ad217ab9"},
    {"SELECT giorno, transp, SUM(media) FROM laps WHERE hits < 60 GROUP BY giorno, transp",
     "98b604e54f1817af7afdca3beb0f2f26 49f0502b159de12b785c1aa4bfcfd983",
     "237e12c25618d8caaa8f03459d5af5d0 378d4978c2376b98f0ea6fe894aa415e"},
    {"SELECT COUNT(*), AVG(tempo), MIN(nome) FROM laps",
     "7288098fad02910a91838216b76dbfb4 9c3937a839f5a3fb774f8f986c6a737a",
     "137eef24e7875cf2ab09eb34e2c2d979 d0658db7a16ef5ec79c042902b5cc055"},
    {"SELECT DISTINCT transp, nome FROM laps",
     "163414b589458a3dfe60e52b4e5c72fb 8f85ec7cbf87dd46f4ae7a313aa88db6",
     "9744be2cf5d31895ae612a269293ca9f 917cc02e76f9c6ff0333f7966b1f30f5"},
    {"SELECT transp, tempo FROM laps ORDER BY tempo, transp TOP 7",
     "77c62e0dd96a0ad9b3fea251b9e479de a8863606d624b67fdbc5eedf2f4ed66e",
     "d9abc67bb8daab4aeae6a2b6df6e534f 21bd929367ff6c7b6afb022788ba7884"},
    {"SELECT DISTINCT hits FROM laps ORDER BY hits DESC TOP 4",
     "0bf66598ad07eb8a8d301b5918564aab 721d78acb507ddc5d81cedacc6c888ff",
     "bf23052518c7f141a9ec20af8d2f7785 84ddcbf66a614f9069f14d0a41db610c"},
    {"SELECT * FROM laps WHERE transp < 4",
     "ba2feaa8019ea239b9cb25b06afb82e9 b0d00555b59323a40ec90aa6a1103e6e",
     "1ec01826ace3eac1ed05825b433e24f1 803117bf4f30795c054cce4e9ef44efa"},
    {"SELECT transp, tempo * 2 AS doppio FROM laps WHERE nome = 'Verdi' ORDER BY doppio",
     "a10ee783887a4410987e540f93bf3b0a ed835556fcc5fe8a7729a651a1ca20b1",
     "7ea5243235925b1951e8ef679d4190fa 1c48cd7b374b5e809c5c7e16ecc1e360"},
    {"SELECT transp FROM laps WHERE tempo < 50 UNION SELECT transp FROM laps WHERE tempo > 90",
     "1067ba5e094c114e6d979c56d4993006 7e2f2ef0f7121c07cebc9cdf447ca78d",
     "72e4691ef9a0f3b8f15fd5a495d49172 64d1c5ac7b41086970b349caa24ba8ce"},
    // Runs of UNIONs, UNION ALL before and after them, and an EXCEPT after:
    // main results with and without repeated rows, texts and nulls.
    {"SELECT transp, nome FROM laps WHERE tempo < 50 UNION ALL SELECT transp, nome FROM laps WHERE hits > 90 "
     "UNION SELECT transp, nome FROM laps WHERE tempo > 95",
     "4574ac66da2e861a84c614a6a9da6c7f a0412622ddd99d184d38d1ee57b1fed0",
     "f13a549da3c5f5711593db3576d5edc2 72e98e7f618804855fa2ab9bbc78fa5a"},
    {"SELECT transp, hits FROM laps WHERE tempo > 97 UNION SELECT transp, hits FROM laps WHERE hits < 5 "
     "UNION SELECT transp, tempo FROM laps WHERE nome = 'Verdi' UNION ALL SELECT hits, transp FROM laps WHERE hits < 3",
     "33bb0d2eb572bd84b52a5d796e7cb1e7 7cf4a0e501685ea921a09eca38972bd1",
     "0a74d056f392def1b6b5ce6d5776a9f4 88c94e707a125bc03687fb1524248010"},
    {"SELECT nome, giorno FROM laps WHERE transp = 1 UNION SELECT nome, giorno FROM laps WHERE transp = 2 "
     "EXCEPT SELECT nome, giorno FROM laps WHERE hits > 50",
     "ff9765718403f0b26d0e60eed16010e5 1717d3033be883dd2476bc319d482856",
     "ee86fd8b0b20ff096c325417af50190f d6d3a4c3df48c75b2bfafd3f246d1e0e"},
};

TEST_F(SqlResultFiles, IntoTablesAndSavedResultsKeepTheirBytes) {
  int n = 0;
  for (const auto& q : kQueries) {
    SCOPED_TRACE(q.select);
    ++n;
    const std::string into = "into" + std::to_string(n);
    std::string text = q.select;
    text.insert(text.find(" FROM "), " INTO " + into);
    auto s = NewStatement();
    Run(*s, text);
    s.reset();
    const std::string saved = "saved" + std::to_string(n);
    s = NewStatement();
    Run(*s, q.select);
    s->SaveResult(folder.Path(), saved, 0);
    s.reset();
    EXPECT_EQ(TableDigest(into), q.into);
    EXPECT_EQ(TableDigest(saved), q.saved);
  }
}

// A result made again keeps the bytes of a fresh one: a prepared statement
// executed a second time empties its result first, and the next statement
// of the same shape takes the result the one before let go.
TEST_F(SqlResultFiles, ResultsMadeAgainSaveTheBytesOfAFreshOne) {
  int n = 0;
  for (const auto& q : kQueries) {
    SCOPED_TRACE(q.select);
    ++n;
    auto s = NewStatement();
    TOstrakCursor* first = Run(*s, q.select);
    ASSERT_NE(first, nullptr);
    TOstrakCursor* result = nullptr;
    std::string plan;
    s->Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    s->SaveResult(folder.Path(), "again" + std::to_string(n), 0);
    s.reset();
    EXPECT_EQ(TableDigest("again" + std::to_string(n)), q.saved);
    s = NewStatement();
    TOstrakCursor* taken = Run(*s, q.select);
    ASSERT_NE(taken, nullptr);
    s->SaveResult(folder.Path(), "taken" + std::to_string(n), 0);
    s.reset();
    EXPECT_EQ(TableDigest("taken" + std::to_string(n)), q.saved);
  }
}

// Record handlers installed as the components install them change no byte:
// with the answer that no event above them is set (a result's rows go in
// held, no handler called for them), with an event set (each row a record
// change of its own, both triggers called), and without the answer (as with
// an event set).
TEST_F(SqlResultFiles, RecordHandlersLeaveTheSameBytes) {
  TOstrakEngineManager& engine = *GetEngineManager();
  RecordHandlersCleared cleared;
  // Calls for result rows: INTO tables, grouped and DISTINCT results call
  // them whatever the answer; a plain result's rows only with an event set.
  uint32_t triggered = 0;
  engine.RecordTriggerHandler = [&](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* c,
                                    int32_t, void*, void*) {
    if (c->ResultSet) ++triggered;
  };
  engine.RecordErrorHandler = [](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor*, int32_t,
                                 void*, const std::exception&, uint8_t&) {};
  const struct {
    const char* what;
    int answer;  // -1: none
  } modes[] = {{"nothing set", 0}, {"an event set", 1}, {"no answer", -1}};
  std::vector<uint32_t> calls;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.what);
    engine.AppendEventsSetHandler = nullptr;
    if (mode.answer >= 0) engine.AppendEventsSetHandler = [set = mode.answer == 1] { return set; };
    triggered = 0;
    int n = 0;
    for (const auto& q : kQueries) {
      SCOPED_TRACE(q.select);
      const std::string suffix = std::to_string(mode.answer + 1) + "_" + std::to_string(++n);
      std::string text = q.select;
      text.insert(text.find(" FROM "), " INTO into" + suffix);
      auto s = NewStatement();
      Run(*s, text);
      s.reset();
      s = NewStatement();
      Run(*s, q.select);
      s->SaveResult(folder.Path(), "saved" + suffix, 0);
      s.reset();
      EXPECT_EQ(TableDigest("into" + suffix), q.into);
      EXPECT_EQ(TableDigest("saved" + suffix), q.saved);
    }
    calls.push_back(triggered);
  }
  // Two calls for each of the 75 rows of the SELECT * alone, and more.
  EXPECT_GT(calls[1], calls[0] + 2 * 75);
  EXPECT_EQ(calls[2], calls[1]);
}

}  // namespace
}  // namespace ostrak::testing
