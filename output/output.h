// Outputs chosen by device string, the clock-paced output, and the sample
// preparation that applies the software gain before every write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"
#include "base/types.h"

namespace output {

// The output for a device string: "null" plays silently in real time,
// "file:" followed by a path also records what it plays to that file (created
// or truncated), anything else goes to the platform output. Only a recording
// file is opened here; a platform device opens on first use. Any thread;
// fails with the platform's error when the file cannot be opened, or with the
// platform output's error for a string it does not accept.
base::Result<base::audioOutputPtr> openOutput(const std::string& device);

// Prepares one decoded block for the output's sample format, in place: the
// gain (0 to 1) is applied unless it is exactly 1, 32-bit samples are
// narrowed to the 24-bit layouts. Gives the bytes to write: `data` itself, or
// for packed 24-bit a view into `scratch`, which the caller keeps for the next
// call so that the buffer is allocated only when a block grows. Any thread;
// cannot fail.
std::span<std::byte> prepareSamples(std::span<std::byte> data, base::sampleFormat sample,
                                    std::vector<std::byte>& scratch, double gain) noexcept;

// How far the writer may run ahead of the simulated clock, as a device with
// a buffer of this length would.
inline constexpr base::duration timedLead = std::chrono::milliseconds(300);
// How much of its lead the simulated clock plays before a waiting writer is
// let go again: a steady writer wakes about ten times a second, whatever the
// size of its blocks.
inline constexpr base::duration timedRefill = std::chrono::milliseconds(100);

// An output that plays silently at real-time speed on a simulated clock and,
// given a file, records the bytes written to it as raw PCM (no header). The
// engine's pump is the only writer; every other operation may come from any
// thread and never waits for a writer's pacing wait, which each of Flush,
// SetPaused and Close ends at once.
class timedOutput final : public base::audioOutput {
 public:
  // `file` may be empty (no recording).
  explicit timedOutput(base::fileDescriptor file = {}) noexcept;
  timedOutput(const timedOutput&) = delete;
  timedOutput& operator=(const timedOutput&) = delete;

  // Any thread; flushes, then ends the recording. Later writes are still
  // paced but not recorded. Cannot fail.
  void Close() override;
  // Any thread; stores the format and restarts the clock. Never fails.
  base::Status Configure(base::outputFormat format) override;
  // Any thread; quick.
  int64_t Delay() override;
  // Any thread; discards what is not yet heard (all of it: nothing stays
  // behind to sound), moves the generation and wakes a writer held by a
  // pause. The recording keeps what was written.
  int64_t Flush() override;
  // Any thread; quick.
  uint64_t Generation() override;
  // Any thread; the wanted rate and channel count as signed 16-bit. Never
  // fails.
  base::Result<base::outputFormat> Resolve(base::outputFormat wanted) override;
  // Any thread; freezes or restarts the clock; resuming wakes the writer.
  void SetPaused(bool paused) override;
  // Nothing to start: the clock runs from the first write.
  void Start() override {}
  // The pump thread; blocks while paused and, before it takes the data, to
  // stay within the lead of the clock (once there, until a refill's worth
  // has played); it returns as soon as it took the data, which Delay counts
  // from then on. errOutputFlushed when the generation moved since the
  // caller read it, also during the wait; an error when used before
  // Configure with a format that has no frames. A recording error is
  // dropped: playback goes on.
  base::Status Write(std::span<const std::byte> data, uint64_t generation) override;

 private:
  int64_t heardLocked(base::clock::time_point now) const noexcept;

  base::fileDescriptor file_;
  std::mutex mu_;
  std::condition_variable changed_;
  base::outputFormat format_;
  int64_t frames_ = 0;
  base::clock::time_point started_;
  int64_t played_ = 0;
  bool paused_ = false;
  uint64_t flushes_ = 0;
};

}  // namespace output
