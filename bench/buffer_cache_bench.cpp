// Buffer cache benchmark: scans a table file eight times the size of the
// cache forwards (read-ahead 1, 8, 64), backwards and at random, and flushes
// consecutive and scattered dirty units. For each it prints the units
// fetched, hits, run reads, read calls, bytes read and the time as a ratio to
// a plain pread loop over the same file, then checks the cache's promises:
// read calls per unit at most 1.1 / read-ahead on sequential scans, bytes read
// at most 1.05 x the file, a random hit ratio within 5 points of cache size /
// file size, and one write for a run of consecutive dirty units.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "tests/support/BufferCacheFakes.h"

namespace {

using namespace ostrak;

constexpr int32_t UnitSize = 4096;
constexpr int32_t Units = 8192;
constexpr int32_t CacheUnits = 1000;
constexpr int64_t HeaderSize = 512;

// The owner of the buffer cache tests, as a table called "bench" with strict
// change detection.
class BenchOwner : public ostrak_test::FakeBufferOwner {
 public:
  BenchOwner() {
    tableName = "bench";
    databaseName = "bench";
    strict = true;
  }
};

using Cursor = ostrak_test::FakeBufferCursor;

class BenchFile : public ostrak_test::HeaderlessBufferFile {
 public:
  BenchFile(BenchOwner* owner, TOstrakEngineManager* engine) : HeaderlessBufferFile(owner, engine) {}
  ~BenchFile() override { Close(); }
  void RaiseCorrupt() override { Engine().RaiseError(OSTRAK_FILECORRUPT, {}, {}, {}, "bench"); }
  void IncNextBufferNumber() override {}
  int32_t GetMaxBuffers() override { return CacheUnits; }
  int32_t GetBufferReserve() override { return 16; }
  int32_t GetBufferSize() override { return UnitSize; }
  int32_t GetBufferDataSize() override { return UnitSize; }
  int64_t GetDataOffset() override { return HeaderSize; }
  int32_t GetBufferCount() override { return Units; }
  int32_t GetCacheGrowStep() override { return 64; }
  int32_t GetReadAheadCount(TOstrakBufferCursor* c, int32_t d) override {
    return c->GetReadAheadCount(Reserve, d);
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same unit order read with one pread each.
double PreadLoop(const std::string& path, const std::vector<int32_t>& order) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> unit(UnitSize);
  auto start = std::chrono::steady_clock::now();
  uint64_t sum = 0;
  for (int32_t u : order) {
    if (::pread(fd, unit.data(), UnitSize, HeaderSize + int64_t{u - 1} * UnitSize) != UnitSize)
      std::abort();
    sum += unit[0];
  }
  double t = Seconds(start);
  ::close(fd);
  if (sum == 42) std::puts("");
  return t;
}

int failures = 0;

void Check(bool ok, const char* what) {
  std::printf("    %s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

void Scan(BenchFile& file, Cursor& cursor, const std::string& path, const char* label,
          const std::vector<int32_t>& order, bool readAhead, int32_t direction, int32_t ra) {
  file.FreeAllBuffers();
  file.ResetCache();
  int64_t bytesBefore = file.BytesRead;
  cursor.readAhead = ra;
  auto start = std::chrono::steady_clock::now();
  for (int32_t u : order) {
    TOstrakBuffer* b = nullptr;
    if (!file.GetBuffer(&cursor, 0, u, readAhead, direction, b) ||
        b->Data[0] != static_cast<uint8_t>(u)) {
      std::printf("wrong unit %d\n", u);
      std::abort();
    }
    file.ReleaseBuffer(b);
  }
  double t = Seconds(start);
  double plain = PreadLoop(path, order);
  int64_t bytes = file.BytesRead - bytesBefore;
  double fileSize = double(Units) * UnitSize;
  std::printf(
      "%-22s units %7zu  hits %7lld  runs %6lld  reads %6lld  bytes %10lld  time %.4fs  x pread "
      "%.2f\n",
      label, order.size(), static_cast<long long>(file.Hits), static_cast<long long>(file.RunReads),
      static_cast<long long>(file.Reads), static_cast<long long>(bytes), t,
      plain > 0 ? t / plain : 0.0);
  if (direction != 0 || !readAhead) {
    if (readAhead) {
      double perUnit = double(file.Reads) / double(order.size());
      Check(perUnit <= 1.1 / ra, "read calls per unit <= 1.1 / read-ahead");
      Check(double(bytes) <= 1.05 * fileSize, "bytes read <= 1.05 x file size");
    }
  }
}

}  // namespace

int main() {
  TOstrakEngineManager engine;
  RegisterEngineManager(&engine);
  std::string path = "/tmp/ostrak-buffer-cache-bench.dat";
  {
    std::vector<uint8_t> image(HeaderSize + int64_t{Units} * UnitSize, 0);
    for (int32_t u = 1; u <= Units; ++u)
      std::memset(image.data() + HeaderSize + int64_t{u - 1} * UnitSize, u & 0xFF, UnitSize);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return 2;
    ::close(fd);
  }
  BenchOwner owner;
  Cursor cursor;
  BenchFile file(&owner, &engine);
  file.FileName = path;
  file.Open();
  file.ResetCache();
  std::printf("file %d units of %d bytes, cache %d units (file / cache = %.1f)\n", Units, UnitSize,
              CacheUnits, double(Units) / CacheUnits);

  std::vector<int32_t> forward(Units);
  for (int32_t u = 1; u <= Units; ++u) forward[u - 1] = u;
  std::vector<int32_t> backward(forward.rbegin(), forward.rend());
  for (int32_t ra : {1, 8, 64}) {
    std::string label = "forward, read-ahead " + std::to_string(ra);
    Scan(file, cursor, path, label.c_str(), forward, true, 1, ra);
  }
  Scan(file, cursor, path, "backward, read-ahead 8", backward, true, 2, 8);

  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> pick(1, Units);
  std::vector<int32_t> randomOrder(200000);
  for (auto& u : randomOrder) u = pick(random);
  Scan(file, cursor, path, "random", randomOrder, false, 0, 1);
  double hitRatio = double(file.Hits) / double(randomOrder.size());
  double expected = double(CacheUnits) / Units;
  std::printf("    random hit ratio %.3f, cache / file %.3f\n", hitRatio, expected);
  Check(std::fabs(hitRatio - expected) <= 0.05, "random hit ratio within 5 points of cache / file");

  // Flushes: 64 consecutive dirty units, then 64 scattered ones.
  for (bool consecutive : {true, false}) {
    file.FreeAllBuffers();
    file.ResetCache();
    for (int32_t k = 0; k < 64; ++k) {
      int32_t u = consecutive ? 100 + k : 100 + 3 * k;
      TOstrakBuffer* b = nullptr;
      file.GetBuffer(&cursor, 0, u, false, 0, b);
      std::vector<uint8_t> data(UnitSize, static_cast<uint8_t>(u));
      b->SetData(data.data());
      file.ReleaseBuffer(b);
    }
    file.FlushBuffers();
    std::printf("flush of 64 %s dirty units: %lld writes\n",
                consecutive ? "consecutive" : "scattered", static_cast<long long>(file.RunWrites));
    Check(file.RunWrites == (consecutive ? 1 : 64),
          consecutive ? "one write for a run" : "one write per unit");
  }
  file.Close();
  ::unlink(path.c_str());
  RegisterEngineManager(nullptr);
  std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
