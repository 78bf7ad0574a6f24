/* The output glue: a small C layer over miniaudio that opens one playback
 * device in 32-bit float at its own rate and channel count, and puts a ring
 * of half a second of frames between one writer and the device's data
 * callback.
 *
 * Threads: every function but lv_output_callback is called by one thread at
 * a time (the platform output holds its lock across each call);
 * lv_output_callback runs on miniaudio's device thread. */
#ifndef LV_OUTPUT_H
#define LV_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lv_output lv_output;
struct ma_device;

/* Opens and starts the playback device listed as `name` (empty: the
 * system's default device; see lv_output_device_name) and fills in its rate
 * and channel count. Blocks while the backends are tried. Gives NULL when no
 * backend opens it. */
lv_output* lv_output_open(const char* name, uint32_t* rate, uint32_t* channels);

/* As lv_output_open for the ALSA device called `pcm` (such as
 * "hw:CARD=Device,DEV=0"), opened through miniaudio's ALSA backend under
 * exactly that name, whether or not any listing shows it. */
lv_output* lv_output_open_alsa(const char* pcm, uint32_t* rate, uint32_t* channels);

/* The device's data callback (miniaudio's thread): moves frames from the
 * ring to the device, none while paused; what the ring lacks stays silent.
 * Never blocks but for the short exclusion with lv_output_flush and
 * lv_output_unplayed. */
void lv_output_callback(struct ma_device* device, void* output, const void* input, unsigned int frame_count);

/* Copies up to `frames` whole frames into the ring; gives how many it took
 * (0 when the ring is full). Never blocks. */
uint32_t lv_output_write(lv_output* out, const void* data, uint32_t frames);

/* The most frames that may wait in the ring. */
uint32_t lv_output_capacity(lv_output* out);

/* Sets what the device's callback calls when the writer asked for room
 * (lv_output_want_room); before the first lv_output_want_room. `room` runs on
 * miniaudio's thread: it must only wake the writer, quickly. */
void lv_output_on_room(lv_output* out, void (*room)(void* context), void* context);

/* Asks for one call of the room callback as soon as the ring holds `low`
 * frames or fewer, so that a writer facing a full ring can wait without
 * polling. Gives nonzero when that is already so (or no callback is set):
 * nothing will be called then. A later call replaces the wish. */
int lv_output_want_room(lv_output* out, uint32_t low);

/* Frames waiting in the ring (not those the device already took). */
uint32_t lv_output_delay(lv_output* out);

/* Frames not yet played: those waiting in the ring, and those the device
 * took but has not played yet, as far as the callback can tell (the whole
 * device buffer until a buffer's worth of silence has followed the last
 * frame taken). 0 only once the device has played every frame. Waits for a
 * callback under way to finish handing its frames over. */
uint32_t lv_output_unplayed(lv_output* out);

/* The frames the device's own buffer holds (its periods times its period
 * size, at the device's rate): what it may have taken but not played. */
uint32_t lv_output_device_frames(lv_output* out);

/* The device's own share of lv_output_unplayed: what it took but has not
 * played yet. Any thread. */
uint32_t lv_output_held(lv_output* out);

/* Pauses (paused != 0) or resumes taking frames from the ring; the ring
 * keeps its frames. The device keeps running: it plays out what it took,
 * then silence, until lv_output_rest stops it. An ALSA device that can
 * rewind (as lv_output_flush says) plays out only its next 10 ms: a pause
 * takes back the rest of what it took and puts it in the ring again, where
 * it waits for the resume; the delay counts it all along. Waits for that as
 * lv_output_flush does; gives 0. */
int lv_output_pause(lv_output* out, int paused);

/* Stops the device (nothing more is asked of the callback); meant for a
 * paused device that has played out what it held, since a stopped device
 * drops what it holds. Blocks until the device's thread lets go of the
 * device, which a device that stopped taking frames never does: call it
 * where that may be left behind. Gives 0, or -1 when miniaudio fails. Not
 * concurrently with lv_output_wake. */
int lv_output_rest(lv_output* out);

/* Starts a device that lv_output_rest stopped (nothing when it runs);
 * gives 0, or -1 when miniaudio fails. */
int lv_output_wake(lv_output* out);

/* Discards every frame waiting in the ring and, from an ALSA device that
 * can rewind (ALSA's own plugins in front of a card or of the null plugin:
 * any other plugin may have sent on what it took), what the device took but
 * has not begun to play (all but its next 10 ms), so that it is never
 * heard; gives how many real frames it discarded. The device keeps
 * running. Waits for the device's thread to take its frames back, at most
 * two of its periods: a stopped or stuck device keeps them. Once it
 * returns, no frame queued before it reaches the device, and the delay
 * holds only what the device kept, which still sounds, until frames are
 * written again. */
uint32_t lv_output_flush(lv_output* out);

/* Frames the device has taken from the ring since it opened, wrapping at
 * 2^32: it moves while the device plays what it is given. */
uint32_t lv_output_taken(lv_output* out);

/* Nonzero when miniaudio reports the device stopped: on its own, because
 * the device failed. */
int lv_output_stopped(lv_output* out);

/* Stops the device, joins its thread and frees everything. */
void lv_output_close(lv_output* out);

/* Writes the name of the playback device at `index` (at most size - 1 bytes,
 * zero-terminated) and gives 0, or gives -1 past the last device or when no
 * backend can list devices. Enumerates anew on every call. The name is the
 * one lv_output_open opens that device by: its description, or its ALSA
 * name where it has none or an earlier device is listed by it; a device
 * that no name would open is left out. */
int lv_output_device_name(int index, char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
