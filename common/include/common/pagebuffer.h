#pragma once
// A large I/O buffer taken straight from the kernel. Its pages become
// resident only when data first lands in them, and they go back to the
// system when the buffer is dropped. A std::vector of the same size writes
// zeros over every page up front (a flow that sends ten bytes holds the
// whole buffer), and the C heap keeps freed buffers after a burst.
#include <sys/mman.h>

#include <cstddef>
#include <utility>

namespace common {

class PageBuffer {
 public:
  // Empty (size() == 0) when the kernel refuses the mapping.
  explicit PageBuffer(std::size_t size) {
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<unsigned char*>(p);
    size_ = size;
  }
  ~PageBuffer() {
    if (data_) ::munmap(data_, size_);
  }
  PageBuffer(PageBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      if (data_) ::munmap(data_, size_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace common
