/*
 * Checks the frame clock's two positions through a table of step sequences, then traces one run in
 * which one boundary is crossed once heard and the next is forced.
 */
#include "player/frame_clock.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace player {
namespace {

// The frame is left at 0 because addBoundary overwrites it with the counter; the stream gets the
// index and a URL built from it.
boundary to(int64_t index, double duration = 0, double endPosition = 0, double endDuration = 0) {
  return boundary{0, {index, "http://t/" + std::to_string(index)}, duration, endPosition, endDuration, {}};
}

// Each case brings a clock into a state and reads the heard position with
// the output holding `delay` frames, and the written position.
TEST(FrameClock, Positions) {
  struct {
    const char* name;
    std::function<void(frameClock&)> steps;
    int64_t delay;
    double heard;
    double written;
    bool pending;
  } cases[] = {
      {"from a start position", [](frameClock& c) { c.advance(8000); }, 2000, 1.5 + 0.75, 2.5, false},
      {"nothing heard yet keeps the anchor", [](frameClock& c) { c.advance(1000); }, 3000, 1.5, 1.625, false},
      {"a change written, not heard: the heard track is the previous one, the written position the new "
       "track's own",
       [](frameClock& c) {
         // The change lands at frame 8000; with 12000 written and delay 6000, frame 6000 is heard,
         // 0.75 s past 1.5, while the new track has 4000 frames, 0.5 s.
         c.advance(8000);
         c.addBoundary(to(1));
         c.advance(4000);
       },
       6000, 1.5 + 0.75, 0.5, true},
      {"the change heard and crossed",
       [](frameClock& c) {
         c.advance(8000);
         c.addBoundary(to(1));
         c.advance(4000);
         (void)c.cross(4000, false);
       },
       2000, 0.25, 0.5, false},
      {"a change heard, not yet crossed: the heard track's end",
       [](frameClock& c) {
         // Delay 2000 makes frame 10000 heard, which is held at the boundary's 8000, so the
         // previous track reads 2.5.
         c.advance(8000);
         c.addBoundary(to(1));
         c.advance(4000);
       },
       2000, 1.5 + 1.0, 0.5, true},
      {"two changes pending: written counts from the newest",
       [](frameClock& c) {
         // The boundaries fall at 8000 and 8800; the written position counts the 400 frames after
         // the newer one, 0.05 s.
         c.advance(8000);
         c.addBoundary(to(1));
         c.advance(800);
         c.addBoundary(to(2));
         c.advance(400);
       },
       0, 1.5 + 1.0, 0.05, true},
      {"a seek restarts the counter at the target and drops the changes",
       [](frameClock& c) {
         c.advance(8000);
         c.addBoundary(to(1));
         c.restart(8000, 30);
         c.advance(800);
       },
       0, 30.1, 30.1, false},
      {"a format change restarts at 0 in the new rate",
       [](frameClock& c) {
         c.advance(8000);
         // At 48000 Hz, 12000 written less 6000 delayed is 0.125 s; the 8000 frames from before
         // the restart no longer count.
         c.restart(48000, 0);
         c.advance(12000);
       },
       6000, 0.125, 0.25, false},
      {"no rate: the anchor alone", [](frameClock& c) { c.restart(0, 4); }, 0, 4, 4, false},
      // A device still plays 1600 frames it took before a flush: the
      // target is named only once they have played.
      {"a restart behind a device's frames: short of the target while they play",
       [](frameClock& c) { c.restart(8000, 30, 1600); }, 800, 29.9, 30, false},
      {"and the target once they played", [](frameClock& c) { c.restart(8000, 30, 1600); }, 0, 30, 30, false},
      {"then on from the target",
       [](frameClock& c) {
         c.restart(8000, 30, 1600);
         c.advance(800);
       },
       400, 30.05, 30.1, false},
      {"never before the track's start", [](frameClock& c) { c.restart(8000, 0.1, 1600); }, 1600, 0, 0.1, false},
  };
  // Every case starts from a fresh clock at 8000 Hz anchored at second 1.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frameClock clock(8000, 1.5);
    c.steps(clock);
    EXPECT_DOUBLE_EQ(clock.heardPosition(c.delay), c.heard);
    EXPECT_DOUBLE_EQ(clock.writtenPosition(), c.written);
    EXPECT_EQ(clock.pending(), c.pending);
  }
}

TEST(FrameClock, CrossesInOrderWhenHeardOrForced) {
  frameClock clock(8000, 0);
  clock.advance(8000);
  clock.addBoundary(to(1, 2.0, 1.0, 1.0));
  clock.advance(800);
  clock.addBoundary(to(2, 3.0, 0.1, 2.0));
  clock.advance(4000);
  EXPECT_EQ(clock.written(), 12800);

  // Heard up to frame 7999: the first change is not yet heard.
  EXPECT_FALSE(clock.cross(4801, false));
  // Delay 4800 puts the heard frame at 8000, exactly the first boundary, so it crosses.
  auto first = clock.cross(4800, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame, 8000);
  EXPECT_EQ(first->stream.QueueIndex, 1);
  EXPECT_DOUBLE_EQ(first->endPosition, 1.0);
  EXPECT_DOUBLE_EQ(first->duration, 2.0);
  EXPECT_DOUBLE_EQ(clock.heardPosition(4800), 0);
  // Frame 8800 is heard but held at the second boundary, 800 frames or 0.1 s past the new anchor.
  EXPECT_DOUBLE_EQ(clock.heardPosition(4000), 0.1);
  // The second is 800 frames later; forced, it goes at once.
  EXPECT_FALSE(clock.cross(4001, false));
  auto second = clock.cross(4800, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame, 8800);
  EXPECT_EQ(second->stream.QueueIndex, 2);
  // The anchor is now 8800, so 12800 heard frames are 4000 frames past it, 0.5 s.
  EXPECT_DOUBLE_EQ(clock.heardPosition(0), 0.5);
  // With nothing pending, even a forced crossing returns nothing.
  EXPECT_FALSE(clock.cross(0, true));
  EXPECT_FALSE(clock.pending());
}

}  // namespace
}  // namespace player
