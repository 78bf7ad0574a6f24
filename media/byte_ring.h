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
  // The storage is allocated once, at `capacity` bytes, on the first append
  // (and again after release): it is never grown by copying, which would
  // hold the old and the new storage at once.
  explicit byteRing(size_t capacity) noexcept : limit_(capacity) {}
  byteRing(const byteRing&) = delete;
  byteRing& operator=(const byteRing&) = delete;

  size_t size() const noexcept { return size_; }
  // The bytes it can hold, whether allocated yet or not.
  size_t capacity() const noexcept { return limit_; }
  size_t room() const noexcept { return limit_ - size_; }

  // Appends as much of `data` as there is room for and gives the count.
  // Throws only std::bad_alloc (when the storage is first allocated).
  size_t append(std::span<const std::byte> data);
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
  const size_t limit_;
  std::unique_ptr<std::byte[]> storage_;
  size_t capacity_ = 0;  // of storage_: 0 or limit_
  size_t head_ = 0;      // index of the front byte
  size_t size_ = 0;
};

}  // namespace media
