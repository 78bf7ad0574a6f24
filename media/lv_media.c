/* The decode glue over libavformat, libavcodec and libswresample. */
#include "media/lv_media.h"

#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>

enum {
  lv_io_buffer_size = 32768,
  lv_max_single_alloc = 134217728, /* 128 MiB: a hostile header cannot ask for more at once */
  /* Damaged packets or frames in a row after which a read gives up: a
   * decoder that reports nothing but damage would otherwise keep the read
   * going without ever handing out a sample. */
  lv_max_damaged = 64,
  /* The most a stream that cannot seek is probed for before its container
   * is taken, when it names one (see lv_open). */
  lv_quick_probe_size = 32768,
};

struct lv_media {
  AVFormatContext* format_ctx;
  AVIOContext* io_ctx; /* its opaque value is this record */
  AVCodecContext* codec_ctx;
  SwrContext* resampler;
  AVPacket* packet;
  AVFrame* frame;
  uint8_t* buffer;
  int32_t buffer_frames;
  int32_t stream_index;
  int32_t out_rate;
  int32_t out_channels;
  int32_t out_format;
  int32_t frame_bytes;
  int32_t drained;
  double start;
  double seek_target;
  double position;

  /* The source handle handed to the callbacks. */
  uintptr_t handle;
  /* What the converter was built for: a chained stream may change any of
   * these mid-stream, and the codec context does not always follow. */
  AVChannelLayout in_layout;
  int32_t in_format;
  int32_t in_rate;
  /* The first failing code of a source read that no lv_ call has reported
   * yet. FFmpeg turns a failed read into end of file in some demuxers and
   * latches it in the I/O context, so the source's own answer is kept here. */
  int32_t io_status;
  /* Set after an interrupted or failed read of a seekable source: the next
   * lv_read first seeks back to next_position, since the demuxer may have
   * lost part of a packet. */
  int32_t resume;
  /* Seconds of the sample after the last block handed out or dropped. */
  double next_position;
  /* Set while `frame` holds a decoded frame of a new format whose
   * conversion waits until the old converter's buffered tail, handed out
   * first, has been read. */
  int32_t held;
  /* The block at which a seek by decoding on arrived (inside `buffer`),
   * handed out by the next lv_read. */
  uint8_t* ready_data;
  int32_t ready_frames;
};

static int lv_read_callback(void* opaque, uint8_t* buffer, int size) {
  lv_media* media = (lv_media*)opaque;
  int32_t result;
  /* Once a read of this call was interrupted or failed, every further read
   * fails the same way without asking the source: some demuxers ignore a
   * failed read and go on reading (resynchronising byte by byte), which
   * would make an interrupt wait for the next bytes instead of ending the
   * call. */
  if (media->io_status) return media->io_status;
  result = mediaSourceRead(media->handle, buffer, size);
  if (result < 0 && result != AVERROR_EOF && media->io_status == 0) media->io_status = result;
  return result;
}

static int64_t lv_seek_callback(void* opaque, int64_t offset, int whence) {
  lv_media* media = (lv_media*)opaque;
  /* Nor does such a call move the source any more: a search that goes on
   * after a failed read would have the source start a request for each move
   * (an HTTP source starts one outside what it holds), each of which waits
   * on the server again, and replaces the failure the source reports. */
  if (media->io_status) return media->io_status;
  return mediaSourceSeek(media->handle, offset, whence & ~AVSEEK_FORCE);
}

/* Containers that refer to other files (playlists, references in MP4) would
 * have FFmpeg open them by itself; the receiver plays only the bytes of its
 * own source. */
static int lv_refuse_nested_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                                 AVDictionary** options) {
  (void)s;
  (void)pb;
  (void)url;
  (void)flags;
  (void)options;
  return AVERROR(EPERM);
}

/* Hands out the recorded source failure and makes the I/O context readable
 * again, so that reading can go on once the caller has dealt with it. */
static int32_t lv_take_io_status(lv_media* media) {
  int32_t code = media->io_status;
  media->io_status = 0;
  if (media->io_ctx) {
    media->io_ctx->eof_reached = 0;
    media->io_ctx->error = 0;
    if (media->io_ctx->seekable) media->resume = 1;
  }
  return code;
}

static int32_t lv_build_converter(lv_media* media, const AVChannelLayout* in_layout, int32_t in_format,
                                  int32_t in_rate) {
  AVChannelLayout out_layout;
  int result;
  swr_free(&media->resampler);
  av_channel_layout_uninit(&media->in_layout);
  media->in_format = AV_SAMPLE_FMT_NONE;
  media->in_rate = 0;
  av_channel_layout_default(&out_layout, media->out_channels);
  result = swr_alloc_set_opts2(&media->resampler, &out_layout, (enum AVSampleFormat)media->out_format, media->out_rate,
                               in_layout, (enum AVSampleFormat)in_format, in_rate, 0, NULL);
  av_channel_layout_uninit(&out_layout);
  if (result < 0) return result;
  result = av_channel_layout_copy(&media->in_layout, in_layout);
  if (result < 0) return result;
  media->in_format = in_format;
  media->in_rate = in_rate;
  return swr_init(media->resampler);
}

/* Makes room for `frames` output frames; the buffer is replaced, never
 * resized in place. */
static int32_t lv_grow_buffer(lv_media* media, int frames) {
  av_freep(&media->buffer);
  media->buffer_frames = 0;
  if (frames < 1) frames = 1;
  media->buffer = av_malloc((size_t)frames * (size_t)media->frame_bytes);
  if (!media->buffer) return AVERROR(ENOMEM);
  media->buffer_frames = frames;
  return 0;
}

static double lv_clamp(double value, double low, double high) {
  if (!(value >= low)) return low; /* also NaN */
  if (value > high) return high;
  return value;
}

/* FFmpeg's log level and allocation cap are process-wide: set them once,
   never while another decoder's thread reads them. */
static pthread_once_t lv_settings_once = PTHREAD_ONCE_INIT;

static void lv_settings(void) {
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(lv_max_single_alloc);
}

lv_media* lv_open(uintptr_t handle, int64_t size, char* error_text, int32_t error_size) {
  lv_media* media;
  uint8_t* io_buffer;
  const AVCodec* codec = NULL;
  const AVInputFormat* format = NULL;
  AVStream* stream;
  int result = AVERROR(ENOMEM);
  unsigned i;

  pthread_once(&lv_settings_once, lv_settings);

  media = av_mallocz(sizeof(*media));
  io_buffer = av_malloc(lv_io_buffer_size);
  if (!media || !io_buffer) {
    av_free(io_buffer);
    av_free(media);
    media = NULL;
    goto fail;
  }
  media->handle = handle;
  media->in_format = AV_SAMPLE_FMT_NONE;
  media->io_ctx = avio_alloc_context(io_buffer, lv_io_buffer_size, 0, media, lv_read_callback, NULL,
                                     size >= 0 ? lv_seek_callback : NULL);
  if (!media->io_ctx) {
    av_free(io_buffer);
    goto fail;
  }
  media->format_ctx = avformat_alloc_context();
  media->packet = av_packet_alloc();
  media->frame = av_frame_alloc();
  if (!media->format_ctx || !media->packet || !media->frame) goto fail;

  media->format_ctx->pb = media->io_ctx;
  media->format_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  media->format_ctx->io_open = lv_refuse_nested_open;

  /* A stream that cannot seek is most often live radio, which arrives at
   * the pace it plays once the server's first burst (often 64 KiB) is in.
   * FFmpeg names an MP3 stream joined in the middle of a frame with
   * certainty only from about 128 KiB of it: seconds of waiting. So the
   * container is taken from the first 32 KiB (two seconds of 128 kbit/s)
   * when they name it with the confidence at which FFmpeg would otherwise
   * probe on; only when they do not is the usual amount probed (what was
   * read is read again, not lost). */
  if (size < 0) {
    result = av_probe_input_buffer2(media->io_ctx, &format, NULL, NULL, 0, lv_quick_probe_size);
    if (media->io_status) goto fail;
    if (result < AVPROBE_SCORE_RETRY) format = NULL;
  }
  /* On failure FFmpeg frees the container context itself (not the custom I/O
   * context) and clears the pointer. */
  result = avformat_open_input(&media->format_ctx, NULL, format, NULL);
  if (result < 0) goto fail;
  result = avformat_find_stream_info(media->format_ctx, NULL);
  if (result < 0) goto fail;
  result = av_find_best_stream(media->format_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (result < 0) goto fail;
  media->stream_index = result;
  for (i = 0; i < media->format_ctx->nb_streams; i++) {
    if ((int)i != media->stream_index) media->format_ctx->streams[i]->discard = AVDISCARD_ALL;
  }
  stream = media->format_ctx->streams[media->stream_index];
  media->codec_ctx = avcodec_alloc_context3(codec);
  if (!media->codec_ctx) {
    result = AVERROR(ENOMEM);
    goto fail;
  }
  result = avcodec_parameters_to_context(media->codec_ctx, stream->codecpar);
  if (result < 0) goto fail;
  media->codec_ctx->pkt_timebase = stream->time_base;
  result = avcodec_open2(media->codec_ctx, codec, NULL);
  if (result < 0) goto fail;
  if (media->format_ctx->start_time != AV_NOPTS_VALUE) media->start = media->format_ctx->start_time / 1000000.0;
  /* A read that failed while probing leaves the stream's description and
   * the I/O context in doubt; the caller may open again. */
  if (media->io_status) goto fail;
  return media;

fail:
  /* A failed source read explains the failure better than what the
   * demuxer made of it. */
  if (media && media->io_status) result = media->io_status;
  if (error_text && error_size > 0) lv_describe(result, error_text, error_size);
  lv_close(media);
  return NULL;
}

/* The container's duration in seconds, or 0; and whether FFmpeg only
 * estimated it from the bit rate. */
static double lv_container_duration(const lv_media* media, int* estimated) {
  const AVFormatContext* format = media->format_ctx;
  *estimated = format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  return format->duration > 0 ? format->duration / (double)AV_TIME_BASE : 0;
}

void lv_info(const lv_media* media, int32_t* rate, int32_t* channels, double* duration) {
  int estimated;
  double seconds = lv_container_duration(media, &estimated);
  *rate = media->codec_ctx->sample_rate;
  *channels = media->codec_ctx->ch_layout.nb_channels;
  *duration = estimated ? 0 : seconds;
}

double lv_estimated_duration(const lv_media* media) {
  int estimated;
  double seconds = lv_container_duration(media, &estimated);
  return estimated ? seconds : 0;
}

int32_t lv_output(lv_media* media, int32_t rate, int32_t channels, int32_t format_code) {
  const AVCodecContext* codec = media->codec_ctx;
  int32_t frame_bytes;
  media->out_rate = rate;
  media->out_channels = channels;
  media->out_format = format_code == 0 ? AV_SAMPLE_FMT_S16 : format_code == 1 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLT;
  frame_bytes = av_get_bytes_per_sample((enum AVSampleFormat)media->out_format) * channels;
  /* The buffer is counted in frames of the old size. */
  if (frame_bytes != media->frame_bytes) {
    av_freep(&media->buffer);
    media->buffer_frames = 0;
  }
  media->frame_bytes = frame_bytes;
  if (rate <= 0 || channels <= 0) {
    swr_free(&media->resampler);
    return AVERROR(EINVAL);
  }
  /* Some decoders learn their format only from the first frame; the
   * converter is then built for that frame. */
  if (codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0 || codec->sample_fmt == AV_SAMPLE_FMT_NONE) {
    swr_free(&media->resampler);
    return 0;
  }
  return lv_build_converter(media, &codec->ch_layout, codec->sample_fmt, codec->sample_rate);
}

/* Empties the converter into the start of the buffer: the frames it still
 * holds back for its filter. Gives their count, 0 when it holds none, or a
 * negative code. */
static int32_t lv_flush_converter(lv_media* media) {
  int frames;
  int result;
  uint8_t* out[1];
  if (!media->resampler || !swr_is_initialized(media->resampler)) return 0;
  frames = swr_get_out_samples(media->resampler, 0);
  if (frames <= 0) return 0;
  if (frames >= media->buffer_frames) {
    result = lv_grow_buffer(media, frames + 1);
    if (result < 0) return result;
  }
  out[0] = media->buffer;
  return swr_convert(media->resampler, out, media->buffer_frames, NULL, 0);
}

/* The converter's tail after the decoder has been drained. */
static int32_t lv_drain(lv_media* media, uint8_t** data) {
  int got;
  media->drained = 1;
  got = lv_flush_converter(media);
  if (got < 0) return got;
  if (got == 0 || media->seek_target > 0) return 0;
  *data = media->buffer;
  media->next_position += (double)got / media->out_rate;
  return got;
}

/* Hands out `got` converted frames at the start of the buffer that begin at
 * `t` seconds, less what lies before a pending seek target; gives the
 * frames handed out, 0 when all of them lay before the target. */
static int32_t lv_hand_out(lv_media* media, uint8_t** data, double t, int got) {
  uint8_t* start = media->buffer;
  if (media->seek_target > 0) {
    double skip = (media->seek_target - t) * media->out_rate + 0.5;
    if (skip >= got) {
      media->position = t + (double)got / media->out_rate;
      media->next_position = media->position;
      return 0;
    }
    if (skip >= 1) {
      int whole = (int)skip;
      start += (size_t)whole * (size_t)media->frame_bytes;
      got -= whole;
      t = media->seek_target;
    }
    media->seek_target = 0;
  }
  media->position = t;
  media->next_position = t + (double)got / media->out_rate;
  *data = start;
  return got;
}

/* Converts the decoded frame; gives the frames handed out (0 when the frame
 * lay wholly before a pending seek target or the converter kept it). When
 * the frame's format differs from the converter's, the old converter's tail
 * is handed out first and the frame is held for the next call. */
static int32_t lv_convert_frame(lv_media* media, uint8_t** data) {
  AVFrame* frame = media->frame;
  const AVStream* stream = media->format_ctx->streams[media->stream_index];
  int frames;
  int got;
  int result;
  uint8_t* out[1];
  int64_t held_back;
  double t;

  if (!media->resampler || !swr_is_initialized(media->resampler) || frame->format != media->in_format ||
      frame->sample_rate != media->in_rate || av_channel_layout_compare(&frame->ch_layout, &media->in_layout) != 0) {
    /* The old converter still holds the last frames of the previous format;
     * freeing it unread would drop them. */
    if (!media->held) {
      got = lv_flush_converter(media);
      if (got < 0) return got;
      if (got > 0) {
        media->held = 1;
        return lv_hand_out(media, data, media->next_position, got);
      }
    }
    media->held = 0;
    result = lv_build_converter(media, &frame->ch_layout, frame->format, frame->sample_rate);
    if (result < 0) return result;
  }
  frames = swr_get_out_samples(media->resampler, frame->nb_samples);
  if (frames < 0) return frames;
  if (frames > media->buffer_frames) {
    result = lv_grow_buffer(media, frames);
    if (result < 0) return result;
  }
  /* A resampler holds back the last frames of each input for its filter
   * and hands them out at the start of the next call: the block begins that
   * much before this frame's time stamp. Without this, a seek through a
   * rate conversion would start that many frames before its target. */
  held_back = swr_get_delay(media->resampler, media->out_rate);
  out[0] = media->buffer;
  got = swr_convert(media->resampler, out, media->buffer_frames, (const uint8_t* const*)frame->extended_data,
                    frame->nb_samples);
  if (got <= 0) return got;

  if (frame->best_effort_timestamp == AV_NOPTS_VALUE) {
    t = media->next_position;
  } else {
    t = frame->best_effort_timestamp * av_q2d(stream->time_base) - media->start - (double)held_back / media->out_rate;
  }
  return lv_hand_out(media, data, t, got);
}

/* Whether FFmpeg can move the source: only a source of known size gets the
 * seek callback. */
static int lv_seekable(const lv_media* media) {
  return media->io_ctx && (media->io_ctx->seekable & AVIO_SEEKABLE_NORMAL);
}

static int32_t lv_decode(lv_media* media, uint8_t** data) {
  int result;
  int damaged = 0;
  if (media->drained) return 0;
  if (media->resume) {
    media->resume = 0;
    result = lv_seek(media, media->seek_target > 0 ? media->seek_target : media->next_position);
    if (result < 0) return result;
  }
  for (;;) {
    /* A frame held back at a format change is converted before the next
     * one is decoded. */
    if (!media->held) {
      result = avcodec_receive_frame(media->codec_ctx, media->frame);
      if (result == AVERROR(EAGAIN)) {
        result = av_read_frame(media->format_ctx, media->packet);
        /* A source that failed (rather than was interrupted) leaves FFmpeg
         * holding what it read before the failure: the probe's buffers, the
         * parser's queue, the I/O buffer, often a second of audio or more.
         * That audio arrived, so it plays; the failure is reported once FFmpeg
         * has nothing more to give. Decoders refuse a frame the failure cut
         * short. An interrupt ends the read at once. */
        if (media->io_status && (media->io_status == AVERROR_EXIT || result < 0)) {
          int32_t code = lv_take_io_status(media);
          /* A packet cut short by the failed read is worth decoding only when
           * no seek back will replace it. */
          if (result >= 0 && !media->resume && media->packet->stream_index == media->stream_index)
            avcodec_send_packet(media->codec_ctx, media->packet);
          av_packet_unref(media->packet);
          return code;
        }
        if (result == AVERROR_EOF) {
          avcodec_send_packet(media->codec_ctx, NULL);
          continue;
        }
        if (result < 0) return result;
        if (media->packet->stream_index == media->stream_index) {
          result = avcodec_send_packet(media->codec_ctx, media->packet);
          /* A damaged packet is dropped; reading goes on with the next. */
          if (result < 0 && result != AVERROR(EAGAIN) && ++damaged >= lv_max_damaged) {
            av_packet_unref(media->packet);
            return result;
          }
        }
        av_packet_unref(media->packet);
        continue;
      }
      if (result == AVERROR_EOF) return lv_drain(media, data);
      if (result < 0) {
        /* A damaged frame. */
        if (++damaged >= lv_max_damaged) return result;
        continue;
      }
      damaged = 0;
    }
    result = lv_convert_frame(media, data);
    if (!media->held) av_frame_unref(media->frame);
    if (result != 0) return result;
  }
}

int32_t lv_read(lv_media* media, uint8_t** data) {
  if (media->ready_frames > 0) {
    int32_t frames = media->ready_frames;
    media->ready_frames = 0;
    *data = media->ready_data;
    return frames;
  }
  return lv_decode(media, data);
}

double lv_position(const lv_media* media) {
  return media->position;
}

/* A stream that cannot seek reaches a later point by decoding on to it: the
 * samples before the target are dropped as after any seek, and the block
 * that reaches it waits for the next lv_read. Reading forward is as fast as
 * the source delivers; the caller decides whether that is worth it. An
 * earlier point cannot be reached at all: AVERROR(ESPIPE), and nothing
 * changes. */
static int32_t lv_seek_forward(lv_media* media, double seconds) {
  double ahead;
  int32_t got;
  uint8_t* data = NULL;
  if (media->out_rate <= 0) return AVERROR(EINVAL);
  if (media->ready_frames > 0) {
    /* A block that an earlier seek reached and nobody read yet: it starts
     * at `position`, and its frames are still to be handed out. */
    double skip = (seconds - media->position) * media->out_rate + 0.5;
    if (skip < 0) return AVERROR(ESPIPE);
    if (skip < media->ready_frames) {
      int whole = (int)skip;
      media->ready_data += (size_t)whole * (size_t)media->frame_bytes;
      media->ready_frames -= whole;
      media->position = seconds;
      return 0;
    }
    media->ready_frames = 0;
  }
  /* Everything before next_position has been decoded and handed out or
   * dropped; a pending target lies after it. */
  ahead = (seconds - media->next_position) * media->out_rate;
  if (ahead < -0.5) return AVERROR(ESPIPE);
  media->seek_target = seconds;
  if (ahead < 0.5) {
    /* Already there: the next block is the one asked for. */
    media->seek_target = 0;
    media->position = seconds;
    return 0;
  }
  got = lv_decode(media, &data);
  if (got < 0) return got; /* the target stays pending: reading on lands it */
  if (got > 0) {
    media->ready_data = data;
    media->ready_frames = got;
  }
  /* 0: the stream ended before the target, and the next lv_read says so. */
  media->position = seconds;
  return 0;
}

/* Seconds to start decoding before a seek target. A lossy decoder's first
 * frame after a seek point only primes it (overlapping transforms, the MP3
 * bit reservoir), so the container is asked for a point somewhat earlier and
 * the trimming in lv_read drops what lies before the target. */
static double lv_preroll(const lv_media* media) {
  const AVCodecDescriptor* desc = avcodec_descriptor_get(media->codec_ctx->codec_id);
  const AVCodecParameters* par = media->format_ctx->streams[media->stream_index]->codecpar;
  double preroll = 0.1;
  if (desc && (desc->props & AV_CODEC_PROP_LOSSLESS) && !(desc->props & AV_CODEC_PROP_LOSSY)) return 0;
  if (par->seek_preroll > 0 && par->sample_rate > 0 && (double)par->seek_preroll / par->sample_rate > preroll)
    preroll = (double)par->seek_preroll / par->sample_rate;
  return preroll;
}

/* Moves the demuxer to a point at or before `seconds` (container time less
 * the start). FFmpeg's search for the point can fail where the one just
 * before it succeeds: in a FLAC file near the end, a probe that falls among
 * the last frames finds no time stamp and the whole search gives up. Since
 * the trimming in lv_read drops everything before the target, any earlier
 * point lands the seek as exactly; so a failed search is tried again from
 * ever further back (1, 4, 16 ... seconds), the last try at the start. An
 * interrupted read ends the tries at once. Gives the first failure's code
 * when no try lands. */
static int lv_seek_container(lv_media* media, double seconds) {
  const AVStream* stream = media->format_ctx->streams[media->stream_index];
  int first = 0;
  double back = 0;
  for (;;) {
    double at = seconds - back;
    double timestamp;
    int result;
    if (at < 0) at = 0;
    timestamp = (media->start + at) / av_q2d(stream->time_base);
    timestamp = lv_clamp(timestamp, (double)(INT64_MIN / 2), (double)(INT64_MAX / 2));
    result = av_seek_frame(media->format_ctx, media->stream_index, (int64_t)timestamp, AVSEEK_FLAG_BACKWARD);
    if (result >= 0 || media->io_status) return result;
    if (!first) first = result;
    /* A stream that cannot seek may have searched by reading forward: a
     * second search would only read further. */
    if (at == 0 || !media->io_ctx->seekable) return first;
    back = back > 0 ? back * 4 : 1;
  }
}

int32_t lv_seek(lv_media* media, double seconds) {
  double from;
  int result;

  /* Far beyond any stream, and small enough to convert without overflow. */
  seconds = lv_clamp(seconds, 0, 1e9);
  if (!lv_seekable(media)) return lv_seek_forward(media, seconds);
  media->ready_frames = 0;
  media->io_status = 0;
  media->resume = 0;
  media->io_ctx->eof_reached = 0;
  media->io_ctx->error = 0;
  from = seconds - lv_preroll(media);
  result = lv_seek_container(media, from < 0 ? 0 : from);
  /* An interrupted seek leaves the demuxer anywhere: the record asks the
   * next lv_read to return to where reading stood. */
  if (media->io_status) return lv_take_io_status(media);
  if (result < 0) {
    /* So does a seek that found no point at all: the searches read and
     * moved the demuxer, and reading on from there would end the stream
     * early or play from a wrong place. */
    lv_take_io_status(media);
    return result;
  }
  avcodec_flush_buffers(media->codec_ctx);
  if (media->held) {
    av_frame_unref(media->frame);
    media->held = 0;
  }
  media->drained = 0;
  media->seek_target = seconds;
  media->position = seconds;
  media->next_position = seconds;
  if (!media->resampler) return 0;
  swr_close(media->resampler);
  return swr_init(media->resampler);
}

void lv_close(lv_media* media) {
  if (!media) return;
  avcodec_free_context(&media->codec_ctx);
  swr_free(&media->resampler);
  av_packet_free(&media->packet);
  av_frame_free(&media->frame);
  av_freep(&media->buffer);
  avformat_close_input(&media->format_ctx);
  if (media->io_ctx) {
    /* FFmpeg may have replaced the buffer given at open (probing does). */
    av_freep(&media->io_ctx->buffer);
    avio_context_free(&media->io_ctx);
  }
  av_channel_layout_uninit(&media->in_layout);
  av_free(media);
}

void lv_describe(int32_t code, char* text, int32_t size) {
  if (!text || size <= 0) return;
  text[0] = '\0';
  av_strerror(code, text, (size_t)size);
  text[size - 1] = '\0';
}
