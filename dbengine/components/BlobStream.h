// TOstrakBlobStream: a stream over one BLOB field of the record buffer the
// dataset's state designates, through the cursor's BLOB handles.
//
// Rules kept:
// - The position is a signed 64-bit number and Seek stores any result;
//   Read, Write and SetSize at a negative position or size, or past the
//   engine's largest BLOB (2^31 - 1 bytes), raise 10029 and change nothing:
//   no offset is ever cut to 32 bits.
// - A stream that could not open (no record in this state) reads and writes
//   nothing. A stream opened for reading writes nothing.
// - The handle it opened is freed when it ends, unless the stream changed
//   the BLOB: then the cursor keeps it until the record is posted (written)
//   or cancelled (dropped), and the dataset hears deFieldChange.
// - Errors while ending go to the dataset's exception handler.
#pragma once

#include <cstdint>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/DbTypes.h"

namespace ostrak {
class TOstrakCursor;
}
namespace datalayer {
class TField;
}

namespace ostraktb {

class TOstrakBaseDataSet;

class TOstrakBlobStream : public datalayer::TStream {
 public:
  // "Field '%s' cannot be modified", "Dataset not in edit or insert mode".
  TOstrakBlobStream(datalayer::TField* field, datalayer::TBlobStreamMode mode);
  ~TOstrakBlobStream() override;
  TOstrakBlobStream(const TOstrakBlobStream&) = delete;
  TOstrakBlobStream& operator=(const TOstrakBlobStream&) = delete;
  const char* ClassName() const override { return "TOstrakBlobStream"; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, datalayer::TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  // Cuts the BLOB at the position.
  void Truncate();

 private:
  void Open(datalayer::TBlobStreamMode mode);
  void Close();
  // 10029 unless `offset` .. `offset + count` lies within the engine's range.
  void CheckRange(int64_t offset, int64_t count) const;

  datalayer::TField* field_;
  TOstrakBaseDataSet* dataSet_;
  ostrak::TOstrakCursor* cursor_ = nullptr;
  uint8_t* record_ = nullptr;
  uint16_t fieldNo_ = 0;
  bool tableNumbering_ = false;
  bool opened_ = false;
  bool writable_ = false;
  bool modified_ = false;
  int64_t position_ = 0;
};

}  // namespace ostraktb
