#include "media/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace media {

namespace {
constexpr size_t firstCapacity = 256 * 1024;
}

void byteRing::append(std::span<const std::byte> data) {
  if (data.empty()) return;
  if (size_ + data.size() > capacity_) grow(size_ + data.size());
  size_t tail = (head_ + size_) % capacity_;
  size_t first = std::min(data.size(), capacity_ - tail);
  std::memcpy(storage_.get() + tail, data.data(), first);
  if (first < data.size()) std::memcpy(storage_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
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

void byteRing::grow(size_t needed) {
  size_t capacity = std::min(capacity_ == 0 ? firstCapacity : capacity_ * 2, usualLimit_);
  capacity = std::max(capacity, needed);
  auto storage = std::make_unique_for_overwrite<std::byte[]>(capacity);
  copyOut(0, std::span(storage.get(), size_));
  storage_ = std::move(storage);
  capacity_ = capacity;
  head_ = 0;
}

}  // namespace media
