// Whole-buffer zlib compression and decompression, and the engine's
// free-and-clear helpers.
// Output blocks are malloc blocks owned by the caller (free them with
// FreeMemAndNil), sized exactly to the data; an empty result is a null block.
// Failures raise platform::Exception "Compression error: " / "Decompression
// error: " plus zlib's text for the code, and leave the output null and 0.
// Decompression never produces more than the caller's limit: input that
// would go past it fails like corrupt data, so a small hostile stream cannot
// inflate to gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ostrak {

// Largest decompressed size when the caller knows no better bound (2^31 - 1).
inline constexpr size_t kDefaultDecompressLimit = 2147483647;

// Deflates `inBytes` bytes at zlib level 0..9 into a new zlib stream (header,
// deflate data, Adler-32 trailer). Returns 0.
int CompressBuffer(const void* inBuf, size_t inBytes, int level, void*& outBuf, size_t& outBytes);

// Inflates one zlib stream; bytes after its end are ignored. The result may
// be at most `maxOutBytes` long. Returns 0. Raises "Decompression error: "
// with "data error" (corrupt input or more than `maxOutBytes`), "buffer error"
// (input ends before the stream does), "need dictionary" (a preset
// dictionary is asked for; the engine has none) or "insufficient memory".
int DecompressBuffer(const void* inBuf, size_t inBytes, void*& outBuf, size_t& outBytes,
                     size_t maxOutBytes = kDefaultDecompressLimit);

// The length one zlib stream inflates to, counted through a small window
// (nothing is kept); raises as DecompressBuffer does, also past
// `maxOutBytes`.
size_t InflatedLength(const void* inBuf, size_t inBytes, size_t maxOutBytes);
// Inflates one zlib stream into `outBuf`, which holds exactly its inflated
// length (as InflatedLength gave it); raises when the stream does not fill
// it exactly. With InflatedLength the data is held once, in the caller's
// buffer, however large.
void InflateInto(const void* inBuf, size_t inBytes, void* outBuf, size_t outBytes);

// A zlib result of 0 or more is returned; a negative one raises.
int CheckCompressResult(int code);
int CheckDecompressResult(int code);

// Frees a raw (malloc) block and clears the pointer; nothing when null.
template <class T>
void FreeMemAndNil(T*& block) {
  T* p = block;
  block = nullptr;
  std::free(const_cast<void*>(static_cast<const void*>(p)));
}

// The same operation under the name other engine units use.
template <class T>
void FreeBufferAndNil(T*& block) {
  FreeMemAndNil(block);
}

// Clears the reference first, then deletes the object, so a destructor that
// looks at the reference already sees null. Nothing when null.
template <class T>
void FreeAndNilObject(T*& object) {
  T* p = object;
  object = nullptr;
  delete p;
}

}  // namespace ostrak
