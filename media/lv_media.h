/* The decode glue: plain functions between the decoder and FFmpeg.
 *
 * One lv_media record per open decoder. FFmpeg reads and seeks the media
 * source through the two callbacks below, which the decoder implements; the
 * record only carries the source's integer handle, never a pointer into the
 * caller's memory. All functions of one record are called by one task at a
 * time; records are independent. Result codes are FFmpeg's (negative AVERROR
 * values), passed on unchanged.
 */
#ifndef LV_MEDIA_H
#define LV_MEDIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lv_media lv_media;

/* Opens the container read through `handle`'s callbacks; size is -1 when
 * unknown (the source is then treated as unseekable and never asked for its
 * size). Gives none on failure with FFmpeg's description of the failing code
 * in error_text (at most error_size bytes, zero-terminated). Blocks in the
 * source's reads. */
lv_media* lv_open(uintptr_t handle, int64_t size, char* error_text, int32_t error_size);

/* The decoder's sample rate and channel count and the container's duration
 * in seconds: 0 when unknown, and also while the container can only estimate
 * it from the bit rate. It may become known while the stream is read or
 * sought (a chained Ogg file measures its links as it goes). Quick. */
void lv_info(const lv_media* media, int32_t* rate, int32_t* channels, double* duration);

/* The container's estimate of the duration in seconds while lv_info gives 0
 * for it (taken from the bit rate, and corrected as the stream is read); 0
 * when there is none. Something to show, never to tell where the stream
 * ends. Quick. */
double lv_estimated_duration(const lv_media* media);

/* Sets the output: rate, channels and format code (0 signed 16-bit, 1 signed
 * 32-bit, anything else 32-bit float, all interleaved). Gives 0 or a negative
 * code. Called once, before the first lv_read. */
int32_t lv_output(lv_media* media, int32_t rate, int32_t channels, int32_t format_code);

/* Gives the number of output frames (above 0) now at *data, inside the
 * record's conversion buffer and valid until the next call on the record;
 * 0 at the end (until the next lv_seek); or a negative code. AVERROR_EXIT when
 * a source read was interrupted, the source's failure code when it failed:
 * both are taken from what the source said during this call, not from what
 * FFmpeg made of it. After either, the next call resumes at the sample after
 * the last one handed out. The decoder's code after 64 damaged packets or
 * frames in a row, so that a stream of nothing but damage ends the call.
 * Blocks in the source's reads. */
int32_t lv_read(lv_media* media, uint8_t** data);

/* Seconds of the first sample of the last block handed out (or of the end of
 * the last block dropped before a seek target). Quick. */
double lv_position(const lv_media* media);

/* Moves to `seconds` (at or above 0): the next block starts at that sample;
 * at or past the end, the next lv_read gives 0. Lands whenever the container
 * can give any point at or before the target. Gives 0 or a negative code,
 * mapped like lv_read's; after a failure the next lv_read goes on at the
 * sample after the last one handed out, as if no seek had been asked for.
 * A source of unknown size cannot seek: a later target is reached by
 * decoding on to it before lv_seek returns (a failure on the way leaves the
 * target pending, and reading on lands it), an earlier one gives
 * AVERROR(ESPIPE) and changes nothing. Blocks in the source. */
int32_t lv_seek(lv_media* media, double seconds);

/* Frees the record and everything it holds; accepts none. */
void lv_close(lv_media* media);

/* FFmpeg's description of `code`, zero-terminated, in text of size bytes. */
void lv_describe(int32_t code, char* text, int32_t size);

/* Implemented by the decoder, called by the glue on the task inside an lv_
 * call. mediaSourceRead gives a byte count above 0, AVERROR_EOF at the end,
 * AVERROR_EXIT when interrupted, or another negative code on failure.
 * mediaSourceSeek gives the new absolute position, or the size for
 * AVSEEK_SIZE (-1 when unknown), or a negative code. */
int32_t mediaSourceRead(uintptr_t handle, uint8_t* buffer, int32_t size);
int64_t mediaSourceSeek(uintptr_t handle, int64_t offset, int32_t whence);

#ifdef __cplusplus
}
#endif

#endif /* LV_MEDIA_H */
