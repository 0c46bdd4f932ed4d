// Fuzz target: bytes fed to a statement's parameter binding, as a server
// receives them from a client. The first byte picks one of the prepared
// statements; then come the parameter count (u16), that many definitions of
// 6 bytes (type, subtype, size u16, offset u16), the record's length (u16)
// and bytes, and the bytes registered as BLOB data (handle 1). Whatever the
// bytes, binding and execution may only raise engine errors: no read
// outside the record or the registered bytes, no crash, no leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/sql/StatementManager.h"
#include "tools/fuzz/SqlFixture.h"

namespace {

using namespace ostrak;

const char* const kStatements[] = {
    "SELECT k, name FROM a WHERE k = ? OR name = ?",
    "SELECT a.k, b.y FROM a INNER JOIN b ON a.k = b.k WHERE b.y > ? AND a.name LIKE ?",
    "SELECT DISTINCT name FROM a WHERE x < ? OR ? IS NULL",
    "SELECT k FROM a WHERE name IN (?, ?, ?) ORDER BY k TOP 5",
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && pos_ < size_) out.push_back(data_[pos_++]);
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

int Bind(const uint8_t* data, size_t size) {
  static sqlfuzz::Fixture* fixture = new sqlfuzz::Fixture(false);
  Reader in(data, size);
  const char* text = kStatements[in.Byte() % (sizeof kStatements / sizeof kStatements[0])];
  const uint16_t count = static_cast<uint16_t>(in.U16() % 9);
  std::vector<TOstrakFieldDesc> defs(count);
  for (auto& d : defs) {
    d.SetDataType(in.Byte());
    d.SetSubType(in.Byte());
    d.SetSize(in.U16());
    d.SetOffset(in.U16());
  }
  const std::vector<uint8_t> record = in.Bytes(in.U16());
  const std::vector<uint8_t> blob = in.Rest();
  TOstrakFieldTransfer transfer;
  transfer.Register(blob.data(), static_cast<uint32_t>(blob.size()));
  TOstrakStatementManager statement(fixture->Database);
  try {
    statement.Prepare(text, 1, 1);
    TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, count, defs.data(), record.data(), static_cast<uint32_t>(record.size()), &transfer,
                      false, plan, false, false, false);
  } catch (const EOstrakEngineError&) {
    // A malformed record (15002) or a value the statement refuses.
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Bind(data, size); }
