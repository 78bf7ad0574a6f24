// A byte queue over one ring of storage: appending at the back and dropping
// from the front never move the bytes already held, so each byte is copied
// once in and once out.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace media {

class byteRing {
 public:
  // The storage grows by doubling but never past `usualLimit` unless one
  // append needs more: the owner knows how much it holds at most.
  explicit byteRing(size_t usualLimit) noexcept : usualLimit_(usualLimit) {}
  byteRing(const byteRing&) = delete;
  byteRing& operator=(const byteRing&) = delete;

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }

  // Appends `data`, growing the storage when it is full. Throws only
  // std::bad_alloc.
  void append(std::span<const std::byte> data);
  // Drops the first `n` bytes (at most size()); keeps the storage.
  void dropFront(size_t n) noexcept;
  // Copies bytes from `offset` (counted from the front) into `out`; gives the
  // count copied, at most size() - offset.
  size_t copyOut(size_t offset, std::span<std::byte> out) const noexcept;
  // Empties the ring; keeps the storage.
  void clear() noexcept { head_ = size_ = 0; }
  // Empties the ring and frees the storage.
  void release() noexcept;

 private:
  void grow(size_t needed);

  size_t usualLimit_;
  std::unique_ptr<std::byte[]> storage_;
  size_t capacity_ = 0;
  size_t head_ = 0;  // index of the front byte
  size_t size_ = 0;
};

}  // namespace media
