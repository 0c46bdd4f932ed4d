// zlib over one memory block each way.
// Invariants: the working block is owned by a guard until it is handed to the
// caller, and the zlib stream is always ended, so every failure path frees
// everything. Sizes are size_t; zlib's 32-bit windows (avail_in/avail_out)
// are refilled from them, so buffers above 4 GB work too.
// Decompression keeps going only while inflate reports Z_OK and moved data,
// or Z_STREAM_END: a stream asking for a dictionary or one that stalls stops
// at once instead of growing the output forever.
#include "dbengine/util/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/Exceptions.h"

namespace ostrak {
namespace {

constexpr size_t kCompressStep = 256;
constexpr size_t kDecompressFirstBlock = 65536;
constexpr size_t kZlibWindowMax = std::numeric_limits<uInt>::max();

const char* ZlibMessage(int code) {
  switch (code) {
    case Z_NEED_DICT: return "need dictionary";
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return "unknown error";
  }
}

[[noreturn]] void RaiseCompress(int code) {
  throw platform::Exception(std::string("Compression error: ") + ZlibMessage(code));
}

[[noreturn]] void RaiseDecompress(int code) {
  throw platform::Exception(std::string("Decompression error: ") + ZlibMessage(code));
}

// A malloc block that is freed unless released to the caller.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { std::free(data_); }

  bool Resize(size_t size) {
    void* p = std::realloc(data_, size);
    if (!p) return false;
    data_ = static_cast<unsigned char*>(p);
    size_ = size;
    return true;
  }
  unsigned char* Data() const { return data_; }
  size_t Size() const { return size_; }

  // Hands the first `used` bytes to the caller as an exact-size block (null
  // when empty).
  void Release(size_t used, void*& outBuf, size_t& outBytes) {
    if (used == 0) {
      std::free(data_);
    } else if (used < size_) {
      // A failed shrink keeps the larger block, which is still valid.
      if (void* p = std::realloc(data_, used)) data_ = static_cast<unsigned char*>(p);
    }
    outBuf = used == 0 ? nullptr : data_;
    outBytes = used;
    data_ = nullptr;
    size_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Feeds zlib's 32-bit input window from a size_t buffer.
class InputFeed {
 public:
  InputFeed(const void* data, size_t size) : next_(static_cast<const Bytef*>(data)), left_(size) {}
  void Refill(z_stream& s) {
    if (s.avail_in != 0 || left_ == 0) return;
    const size_t n = std::min(left_, kZlibWindowMax);
    s.next_in = const_cast<Bytef*>(next_);  // zlib never writes through next_in
    s.avail_in = static_cast<uInt>(n);
    next_ += n;
    left_ -= n;
  }
  bool AllGiven() const { return left_ == 0; }

 private:
  const Bytef* next_;
  size_t left_;
};

void SetOutput(z_stream& s, Block& out, size_t produced) {
  s.next_out = out.Data() + produced;
  s.avail_out = static_cast<uInt>(std::min(out.Size() - produced, kZlibWindowMax));
}

// Ends the stream on every path; the success path ends it itself to check
// the result.
class StreamGuard {
 public:
  StreamGuard(z_stream& s, int (*end)(z_streamp)) : s_(s), end_(end) {}
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  ~StreamGuard() {
    if (end_) end_(&s_);
  }
  int End() {
    int rc = end_(&s_);
    end_ = nullptr;
    return rc;
  }

 private:
  z_stream& s_;
  int (*end_)(z_streamp);
};

}  // namespace

int CheckCompressResult(int code) {
  if (code < 0) RaiseCompress(code);
  return code;
}

int CheckDecompressResult(int code) {
  if (code < 0) RaiseDecompress(code);
  return code;
}

int CompressBuffer(const void* inBuf, size_t inBytes, int level, void*& outBuf, size_t& outBytes) {
  outBuf = nullptr;
  outBytes = 0;
  // Room for incompressible data from the start: input + a tenth + 12,
  // rounded up to a multiple of 256.
  const size_t maxSize = std::numeric_limits<size_t>::max();
  if (inBytes > (maxSize - 12 - (kCompressStep - 1)) / 11 * 10) RaiseCompress(Z_MEM_ERROR);
  size_t size = inBytes + inBytes / 10 + 12;
  size = (size + kCompressStep - 1) & ~(kCompressStep - 1);

  Block out;
  if (!out.Resize(size)) RaiseCompress(Z_MEM_ERROR);
  z_stream s{};
  CheckCompressResult(deflateInit(&s, level));
  StreamGuard guard(s, deflateEnd);
  InputFeed input(inBuf, inBytes);
  size_t produced = 0;
  for (;;) {
    input.Refill(s);
    if (produced == out.Size()) {
      if (out.Size() > maxSize - kCompressStep || !out.Resize(out.Size() + kCompressStep))
        RaiseCompress(Z_MEM_ERROR);
    }
    SetOutput(s, out, produced);
    const uInt room = s.avail_out;
    const int rc = CheckCompressResult(deflate(&s, input.AllGiven() ? Z_FINISH : Z_NO_FLUSH));
    produced += room - s.avail_out;
    if (rc == Z_STREAM_END) break;
  }
  CheckCompressResult(guard.End());
  out.Release(produced, outBuf, outBytes);
  return 0;
}

namespace {

// Inflates one zlib stream into windows that `next` hands out (pointer and
// size; a null pointer ends with "data error": no room is left) and answers
// the bytes produced, at most `maxOutBytes`.
template <class NextWindow>
size_t InflateThrough(const void* inBuf, size_t inBytes, size_t maxOutBytes, NextWindow next) {
  z_stream s{};
  CheckDecompressResult(inflateInit(&s));
  StreamGuard guard(s, inflateEnd);
  InputFeed input(inBuf, inBytes);
  size_t produced = 0;
  for (;;) {
    input.Refill(s);
    if (s.avail_out == 0) {
      size_t size = 0;
      unsigned char* window = next(produced, size);
      if (window == nullptr || size == 0) {
        // No room: the stream goes past what the caller takes, unless it
        // ends right here (an inflate with no room would still say so).
        unsigned char probe = 0;
        s.next_out = &probe;
        s.avail_out = 1;
        const int rc = inflate(&s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && s.avail_out == 1) break;
        RaiseDecompress(Z_DATA_ERROR);
      }
      s.next_out = window;
      s.avail_out = static_cast<uInt>(std::min(size, kZlibWindowMax));
    }
    const uInt inBefore = s.avail_in;
    const uInt outBefore = s.avail_out;
    const int rc = inflate(&s, Z_NO_FLUSH);
    produced += outBefore - s.avail_out;
    if (produced > maxOutBytes) RaiseDecompress(Z_DATA_ERROR);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) RaiseDecompress(Z_NEED_DICT);
    const bool progress = s.avail_in != inBefore || s.avail_out != outBefore;
    if (rc == Z_OK && progress) continue;
    if (rc < 0 && rc != Z_BUF_ERROR) RaiseDecompress(rc);
    if (rc == Z_BUF_ERROR && s.avail_out == 0) continue;  // the window is full: a new one
    RaiseDecompress(Z_BUF_ERROR);  // no progress: the input stops early
  }
  CheckDecompressResult(guard.End());
  return produced;
}

}  // namespace

int DecompressBuffer(const void* inBuf, size_t inBytes, void*& outBuf, size_t& outBytes,
                     size_t maxOutBytes) {
  outBuf = nullptr;
  outBytes = 0;
  // One byte of room past the limit shows a stream that goes beyond it.
  const size_t maxSize = std::numeric_limits<size_t>::max();
  const size_t room = maxOutBytes == maxSize ? maxSize : maxOutBytes + 1;

  Block out;
  if (!out.Resize(std::min(kDecompressFirstBlock, room))) RaiseDecompress(Z_MEM_ERROR);
  const size_t produced = InflateThrough(inBuf, inBytes, maxOutBytes, [&](size_t done, size_t& size) {
    if (done == out.Size()) {
      // Geometric growth keeps the number of inflate calls and copies small.
      const size_t grown = out.Size() > room / 2 ? room : out.Size() * 2;
      if (grown == out.Size()) return static_cast<unsigned char*>(nullptr);
      if (!out.Resize(grown)) RaiseDecompress(Z_MEM_ERROR);
    }
    size = out.Size() - done;
    return out.Data() + done;
  });
  out.Release(produced, outBuf, outBytes);
  return 0;
}


size_t InflatedLength(const void* inBuf, size_t inBytes, size_t maxOutBytes) {
  // One small window, written over and over: nothing is kept.
  unsigned char scratch[65536];
  return InflateThrough(inBuf, inBytes, maxOutBytes, [&](size_t, size_t& size) {
    size = sizeof scratch;
    return scratch;
  });
}

void InflateInto(const void* inBuf, size_t inBytes, void* outBuf, size_t outBytes) {
  auto* out = static_cast<unsigned char*>(outBuf);
  const size_t produced = InflateThrough(inBuf, inBytes, outBytes, [&](size_t done, size_t& size) {
    size = outBytes - done;
    return size == 0 ? nullptr : out + done;
  });
  if (produced != outBytes) RaiseDecompress(Z_BUF_ERROR);
}

}  // namespace ostrak
