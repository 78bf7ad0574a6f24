#include "base/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/log.h"

namespace base {
namespace {

// Blocks from this size on are mappings of their own, returned when freed.
// glibc starts at this value too but raises it, up to 32 MiB, to the size of
// each mapped block that is freed; a fixed value stops that.
constexpr int mappingThreshold = 128 * 1024;
// Free memory at the top of the heap beyond this goes back at once. Fixed,
// so that it does not rise with the mapping threshold either.
constexpr int trimThreshold = 256 * 1024;
// Near the limit: from this fraction of it on, memory is given back before a
// large allocation.
constexpr size_t nearDivisor = 8;  // within an eighth (6 MiB of 48)

std::atomic<size_t> softLimit{0};
std::atomic<bool> pressureSaid{false};

}  // namespace

void configureAllocator() noexcept {
#if defined(__GLIBC__)
  // Few arenas: each one keeps what its threads freed.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, mappingThreshold);
  mallopt(M_TRIM_THRESHOLD, trimThreshold);
#endif
}

void setSoftMemoryLimit(size_t bytes) noexcept {
  softLimit.store(bytes, std::memory_order_relaxed);
  pressureSaid.store(false, std::memory_order_relaxed);
}

void giveBackFreeMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void makeRoomFor(size_t bytes) noexcept {
  const size_t limit = softLimit.load(std::memory_order_relaxed);
  if (limit == 0) return;
  const size_t near = limit - limit / nearDivisor;
  if (residentBytes() + bytes < near) return;
  if (!pressureSaid.exchange(true, std::memory_order_relaxed)) {
    logf("Memory use is near its limit of {} MiB: giving free memory back.", limit >> 20);
  }
  giveBackFreeMemory();
}

size_t residentBytes() noexcept {
  // statm: total and resident size in pages. Read without allocating: this
  // runs just before a large allocation, possibly with little to spare.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return 0;
  const char* p = text;
  const char* end = text + n;
  while (p < end && *p != ' ') ++p;  // past the total size
  if (p < end) ++p;
  size_t pages = 0;
  if (std::from_chars(p, end, pages).ec != std::errc()) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<size_t>(page > 0 ? page : 4096);
}

}  // namespace base
