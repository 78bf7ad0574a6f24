/* A sound card for the tests, as an ALSA plugin: a playback device that
 * keeps the frames it is given in a buffer of its own and plays them at
 * real-time pace, the way a card's DMA does, writing each frame into a FIFO
 * only once its time to sound has come. So, like a card and unlike the file
 * plugin: what it holds and has not yet played can be taken back (rewound)
 * or dropped with a stop, and what it played is exactly what the FIFO gets.
 * It plays 48 kHz stereo float.
 *
 * It stands in for a card's driver: ALSA opens it wherever a configuration
 * names a card's hardware device (`type hw`), and the device the program
 * plays is ALSA's plug plugin in front of it, as a card's "plughw" device
 * is. The program takes back only through ALSA's own plugins in front of a
 * card, which is what it sees here:
 *
 *   pcm_type.hw { lib "/path/to/libasound_module_pcm_lvtest_paced.so" open "_snd_pcm_lvtest_paced_open" }
 *   pcm.speaker { type plug slave.pcm { type hw file "/path/to/fifo" } }
 *
 * With `relay true` it is instead a plugin built outside ALSA that sends
 * each frame on as soon as it gets it, while the position it reports keeps
 * the real-time pace, as a Bluetooth plugin's does (the far end plays what
 * it was sent): a rewind there moves only the plugin's pointer back, and the
 * frames it had sent are sent again. What the FIFO gets is what is heard.
 *
 *   pcm_type.lvtest_relay { lib "/path/to/libasound_module_pcm_lvtest_paced.so" open "_snd_pcm_lvtest_paced_open" }
 *   pcm.headset { type plug slave.pcm { type lvtest_relay file "/path/to/fifo" relay true } }
 *
 * With `wedge "/path"` the card stops playing while a file lies at that
 * path, as a USB card whose stream stalls does: its position stands still
 * and it takes no more frames, until the file is gone.
 *
 * The FIFO must have its reader before the device opens; it should read
 * faster than real time, so that the writes never hold the pace back. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

enum { RATE = 48000, CHANNELS = 2, FRAME_BYTES = CHANNELS * 4, TICK_NS = 2000000 };

typedef struct {
  snd_pcm_ioplug_t io;
  int fifo;
  int relay;   /* frames go to the FIFO as they are given; only the pace is kept */
  char* wedge; /* while a file lies here the card plays nothing; or NULL */
  int ready;   /* an eventfd: readable while the application may find room */
  pthread_mutex_t mu;
  pthread_t thread;
  int quit;
  /* Under mu. */
  unsigned char* buffer; /* buffer_size frames, indexed by the frame's position modulo buffer_size */
  unsigned char* scratch;
  int playing;
  snd_pcm_uframes_t played; /* the hardware position: frames played since the prepare */
  snd_pcm_uframes_t since;  /* and where the pace was set */
  uint64_t since_ns;
} paced;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void signal_ready(paced* p) {
  uint64_t one = 1;
  if (write(p->ready, &one, sizeof one) < 0) {
    /* the counter is already set */
  }
}

static void send_on(paced* p, const unsigned char* data, size_t bytes) {
  for (size_t done = 0; done < bytes;) {
    ssize_t n = write(p->fifo, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
}

/* The card: every tick, plays what the pace allows of what it was given. A
 * starved card waits for more (rather than reporting an underrun) and paces
 * from there. */
static void* play(void* arg) {
  paced* p = arg;
  for (;;) {
    struct timespec tick = {0, TICK_NS};
    nanosleep(&tick, NULL);
    size_t bytes = 0;
    pthread_mutex_lock(&p->mu);
    if (p->quit) {
      pthread_mutex_unlock(&p->mu);
      return NULL;
    }
    const int wedged = p->wedge != NULL && access(p->wedge, F_OK) == 0;
    if (wedged) {
      /* The pace starts again from where it stood once the card is back. */
      p->since = p->played;
      p->since_ns = now_ns();
    } else if (p->playing && p->buffer != NULL) {
      const snd_pcm_uframes_t size = p->io.buffer_size;
      const uint64_t now = now_ns();
      snd_pcm_uframes_t due = p->since + (snd_pcm_uframes_t)((now - p->since_ns) * RATE / 1000000000u);
      const snd_pcm_uframes_t given = p->io.appl_ptr;
      if (due > given) {
        due = given;
        p->since = given;
        p->since_ns = now;
      }
      for (; p->played < due; p->played++) {
        if (p->relay) continue;
        memcpy(p->scratch + bytes, p->buffer + (p->played % size) * FRAME_BYTES, FRAME_BYTES);
        bytes += FRAME_BYTES;
      }
    }
    pthread_mutex_unlock(&p->mu);
    send_on(p, p->scratch, bytes);
    if (!wedged) signal_ready(p);
  }
}

static int paced_start(snd_pcm_ioplug_t* io) {
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  p->playing = 1;
  p->since = p->played;
  p->since_ns = now_ns();
  pthread_mutex_unlock(&p->mu);
  return 0;
}

static int paced_stop(snd_pcm_ioplug_t* io) {
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  p->playing = 0;
  pthread_mutex_unlock(&p->mu);
  return 0;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  snd_pcm_sframes_t at = (snd_pcm_sframes_t)(p->played % io->buffer_size);
  pthread_mutex_unlock(&p->mu);
  return at;
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced* p = io->private_data;
  const unsigned char* from = (const unsigned char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
  if (p->relay) {
    send_on(p, from, size * FRAME_BYTES);
    return (snd_pcm_sframes_t)size;
  }
  pthread_mutex_lock(&p->mu);
  for (snd_pcm_uframes_t i = 0; i < size; i++) {
    memcpy(p->buffer + ((io->appl_ptr + i) % io->buffer_size) * FRAME_BYTES, from + i * FRAME_BYTES, FRAME_BYTES);
  }
  pthread_mutex_unlock(&p->mu);
  return (snd_pcm_sframes_t)size;
}

static int paced_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  free(p->buffer);
  free(p->scratch);
  p->buffer = calloc(io->buffer_size, FRAME_BYTES);
  p->scratch = calloc(io->buffer_size, FRAME_BYTES);
  int ok = p->buffer != NULL && p->scratch != NULL;
  pthread_mutex_unlock(&p->mu);
  return ok ? 0 : -ENOMEM;
}

static int paced_prepare(snd_pcm_ioplug_t* io) {
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  p->playing = 0;
  p->played = 0;
  pthread_mutex_unlock(&p->mu);
  signal_ready(p);
  return 0;
}

/* Room for a period: readable. Otherwise the ready count is cleared and the
 * next tick sets it again. */
static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  (void)pfd;
  (void)nfds;
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  const snd_pcm_uframes_t held = io->appl_ptr - p->played;
  pthread_mutex_unlock(&p->mu);
  if (held + io->period_size <= io->buffer_size) {
    *revents = POLLOUT;
  } else {
    uint64_t count;
    if (read(p->ready, &count, sizeof count) < 0) {
      /* nothing to clear */
    }
    *revents = 0;
  }
  return 0;
}

static int paced_close(snd_pcm_ioplug_t* io) {
  paced* p = io->private_data;
  pthread_mutex_lock(&p->mu);
  p->quit = 1;
  pthread_mutex_unlock(&p->mu);
  pthread_join(p->thread, NULL);
  close(p->fifo);
  close(p->ready);
  pthread_mutex_destroy(&p->mu);
  free(p->buffer);
  free(p->scratch);
  free(p->wedge);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .hw_params = paced_hw_params,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
};

static int constrain(snd_pcm_ioplug_t* io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int format[] = {SND_PCM_FORMAT_FLOAT_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, CHANNELS, CHANNELS)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, RATE, RATE)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256 * FRAME_BYTES,
                                             RATE / 4 * FRAME_BYTES)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024 * FRAME_BYTES,
                                             RATE * FRAME_BYTES)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 8)) < 0) {
    return err;
  }
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(lvtest_paced) {
  (void)root;
  const char* path = NULL;
  const char* wedge = NULL;
  int relay = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0 && snd_config_get_string(n, &path) == 0) continue;
    if (strcmp(id, "relay") == 0 && (relay = snd_config_get_bool(n)) >= 0) continue;
    if (strcmp(id, "wedge") == 0 && snd_config_get_string(n, &wedge) == 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (path == NULL || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  paced* p = calloc(1, sizeof *p);
  if (p == NULL) return -ENOMEM;
  /* Without a reader the open fails at once instead of waiting for one;
   * the writes then block, so no frame played is lost. */
  p->fifo = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (p->fifo < 0) {
    int err = -errno;
    free(p);
    return err;
  }
  fcntl(p->fifo, F_SETFL, 0);
  p->relay = relay;
  p->wedge = wedge != NULL ? strdup(wedge) : NULL;
  p->ready = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  pthread_mutex_init(&p->mu, NULL);
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = relay ? "Relaying test plugin" : "Paced test card";
  p->io.callback = &callbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->ready;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  int err = p->ready < 0                                     ? -errno
            : wedge != NULL && p->wedge == NULL              ? -ENOMEM
            : pthread_create(&p->thread, NULL, play, p) != 0 ? -EAGAIN
                                                             : 0;
  const int started = err == 0;
  if (err == 0) err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    if (started) {
      pthread_mutex_lock(&p->mu);
      p->quit = 1;
      pthread_mutex_unlock(&p->mu);
      pthread_join(p->thread, NULL);
    }
    if (p->ready >= 0) close(p->ready);
    pthread_mutex_destroy(&p->mu);
    close(p->fifo);
    free(p->wedge);
    free(p);
    return err;
  }
  if ((err = constrain(&p->io)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

/* The macro brings its own semicolon, and ALSA's expansion of it ends with
 * one more, which clang's pedantic C warns of. */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wextra-semi"
#endif
SND_PCM_PLUGIN_SYMBOL(lvtest_paced)
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
