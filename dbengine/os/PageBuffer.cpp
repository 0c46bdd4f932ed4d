// The system-mapped byte block; see PageBuffer.h.
#include "dbengine/os/PageBuffer.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace ostrak {

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t WholePages(size_t size) {
  const size_t page = PageSize();
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  return (size + page - 1) / page * page;
}

}  // namespace

TOstrakPageBuffer::~TOstrakPageBuffer() {
  Unmap();
}

TOstrakPageBuffer::TOstrakPageBuffer(TOstrakPageBuffer&& other) noexcept {
  Swap(other);
}

TOstrakPageBuffer& TOstrakPageBuffer::operator=(TOstrakPageBuffer&& other) noexcept {
  if (this != &other) {
    Unmap();
    Swap(other);
  }
  return *this;
}

void TOstrakPageBuffer::Swap(TOstrakPageBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
}

void TOstrakPageBuffer::Unmap() noexcept {
  if (data_) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void TOstrakPageBuffer::Resize(size_t size) {
  if (size == 0) {
    Unmap();
    return;
  }
  const size_t pages = WholePages(size);
  if (pages != mapped_) {
    void* moved =
        data_ ? mremap(data_, mapped_, pages, MREMAP_MAYMOVE)
              : mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(moved);
    mapped_ = pages;
  }
  // Pages added by the map are zero; bytes past a shrunk end are not.
  if (size < size_) std::memset(data_ + size, 0, (size_ < mapped_ ? size_ : mapped_) - size);
  size_ = size;
}

void ReturnLargeBlocksToSystem() {
  // A fixed threshold also fixes glibc's trim threshold, so the tops of its
  // heaps are given back as well. Refused only by allocators that ignore it.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace ostrak
