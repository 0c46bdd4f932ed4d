// A zeroed byte block mapped straight from the system, for the large blocks
// a server takes for one request and gives up after it (messages, record
// blocks).
//
// Why not malloc: glibc serves a block it freed recently from its arenas,
// one per thread, and keeps what it freed there; a hundred connection
// threads that each once held a 19 MiB message keep the process at 1.2 GB
// long after the messages are gone, whatever bound was kept on them while
// they lived. A mapping goes back to the system the moment it is unmapped,
// so what the server holds is what it uses.
//
// Rules kept:
// - The block is whole pages, mapped privately and anonymously: its bytes
//   start as zero and cost no memory until they are written.
// - Resizing keeps the first min(old, new) bytes and makes every added byte
//   zero (a shrink zeroes what stays mapped past the new end); growing
//   moves the mapping, never copies the bytes.
// - A failed map raises std::bad_alloc and leaves the block as it was.
// - Size 0 holds no mapping; Data() is then null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrak {

class TOstrakPageBuffer {
 public:
  TOstrakPageBuffer() = default;
  explicit TOstrakPageBuffer(size_t size) { Resize(size); }
  ~TOstrakPageBuffer();
  TOstrakPageBuffer(TOstrakPageBuffer&& other) noexcept;
  TOstrakPageBuffer& operator=(TOstrakPageBuffer&& other) noexcept;
  TOstrakPageBuffer(const TOstrakPageBuffer&) = delete;
  TOstrakPageBuffer& operator=(const TOstrakPageBuffer&) = delete;

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  void Resize(size_t size);
  void Swap(TOstrakPageBuffer& other) noexcept;

 private:
  void Unmap() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // whole pages
};

// The same for the blocks a request's handlers take through malloc (values
// copied out of a request, compressed replies, statement results): glibc
// hands blocks of kLargeBlockBytes and more to the system and takes them
// back when freed, instead of raising that bound to the largest block freed
// so far and keeping such blocks in its arenas. A server calls it as it
// starts; the setting is the process's, and costs a program that frees
// blocks of a megabyte and more only their pages' faults when it takes them
// again. The sanitizers' allocators ignore it.
inline constexpr int kLargeBlockBytes = 1 << 20;
void ReturnLargeBlocksToSystem();

}  // namespace ostrak
