#include "media/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace media {

size_t byteRing::append(std::span<const std::byte> data) {
  data = data.first(std::min(data.size(), room()));
  if (data.empty()) return 0;
  if (capacity_ == 0) {
    // Pages not yet written cost no memory, so the whole size is taken at
    // once. With the allocator set up as the service sets it up
    // (base/memory.h), storage of a window's size is a mapping of its own,
    // which goes back to the system when it is released.
    storage_ = std::make_unique_for_overwrite<std::byte[]>(limit_);
    capacity_ = limit_;
    head_ = 0;
  }
  size_t tail = (head_ + size_) % capacity_;
  size_t first = std::min(data.size(), capacity_ - tail);
  std::memcpy(storage_.get() + tail, data.data(), first);
  if (first < data.size()) std::memcpy(storage_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
  return data.size();
}

void byteRing::dropFront(size_t n) noexcept {
  n = std::min(n, size_);
  size_ -= n;
  head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;
}

size_t byteRing::copyOut(size_t offset, std::span<std::byte> out) const noexcept {
  if (offset >= size_) return 0;
  size_t n = std::min(out.size(), size_ - offset);
  if (n == 0) return 0;
  size_t start = (head_ + offset) % capacity_;
  size_t first = std::min(n, capacity_ - start);
  std::memcpy(out.data(), storage_.get() + start, first);
  if (first < n) std::memcpy(out.data() + first, storage_.get(), n - first);
  return n;
}

void byteRing::release() noexcept {
  storage_.reset();
  capacity_ = head_ = size_ = 0;
}

}  // namespace media
