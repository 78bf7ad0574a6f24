/* The output glue over miniaudio (see lv_output.h). miniaudio's
 * implementation is compiled once, in miniaudio_build.c. */
#define _GNU_SOURCE /* pthread_setname_np */
#include "output/lv_output.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <miniaudio.h>

struct lv_output {
  ma_device device; /* its user data is this record */
  /* f32 frames; the writer moves only the write position. The writer
   * leaves `guard` frames of it free before the read position, so that the
   * last frames the device took are still there when a pause takes them
   * back from the device and moves the read position back over them. */
  ma_pcm_rb ring;
  uint32_t guard;
  /* Held by the callback's take and by the discard, so that the read
   * position never moves from two threads at once. */
  ma_mutex take;
  uint32_t frame_bytes;
  atomic_uint taken;
  /* Nonzero while paused: the callback takes nothing and the device plays
   * silence, so no pause ever waits for the device's thread. */
  atomic_int paused;
  /* The device's own share of the delay: what it took but has not played.
   * The device holds at most its buffer (device_frames): a frame handed to
   * it has played once a whole buffer of frames followed it. The callback
   * counts, in frames handed since the open (under take), where the run of
   * real frames it is handing began and where it ended; what of that run
   * lies within the last buffer's worth is held. A flush takes back what
   * a device that can rewind has not begun to play; the rest still sounds. */
  uint32_t device_frames;
  uint64_t handed;        /* frames handed to the device, real or silent */
  uint64_t run_start;     /* where the latest run of real frames began */
  uint64_t run_end;       /* and where it ended */
  uint64_t played_before; /* a rewind found every frame before it played */
  /* The real frames handed from here on came from the ring in one stretch
   * that ends at its read position: not before the latest flush. */
  uint64_t ring_from;
  atomic_uint held;
  /* Taking back what an ALSA device holds and has not begun to play, so
   * that a flush drops it instead of letting it sound: a flush asks
   * (recall 1) and waits; the callback, on the device's thread between two
   * writes (when every frame it handed is in the device), rewinds the
   * device, counts the real frames it took back in `recalled` and answers
   * (recall 2); for a pause (`recall_keeps`) it puts them back in the ring,
   * to be handed again after the resume. Without `rewind`, the device keeps
   * what it took. */
  struct {
    void* library;
    long (*avail_update)(void* pcm);
    long (*rewindable)(void* pcm);
    long (*rewind)(void* pcm, unsigned long frames);
  } alsa;
  uint32_t keep_frames;    /* what a rewind leaves: the frames about to sound */
  uint32_t recall_wait_ms; /* how long a flush waits for the callback */
  pthread_mutex_t recall_mu;
  pthread_cond_t recall_done;
  atomic_int recall;
  int recall_keeps;
  uint32_t recalled;
  int named; /* the device's thread carries its role's name (its own) */
  /* The writer's wish for room: while `room_armed` is set, the callback
   * calls `room` once the ring holds `room_low` frames or fewer. */
  void (*room)(void* context);
  void* room_context;
  atomic_uint room_low;
  atomic_int room_armed;
};

/* Makes a context with miniaudio's default backend order. The null backend
 * is compiled out, so only a real backend can answer. */
static int open_context(ma_context* context) {
  return ma_context_init(NULL, 0, NULL, context) == MA_SUCCESS ? 0 : -1;
}

/* The name a playback device is listed by, and so opened by. */
typedef struct {
  char text[MA_MAX_DEVICE_NAME_LENGTH + 1];
} device_name;

static int named_before(const device_name* names, ma_uint32 before, const char* name) {
  for (ma_uint32 i = 0; i < before; i++) {
    if (strcmp(names[i].text, name) == 0) return 1;
  }
  return 0;
}

/* The names the playback devices of `context` are listed by, one for each
 * in their order: a device's description; its ALSA name where it has no
 * description (a hand-written configuration without a hint's description)
 * or where an earlier device is listed by that description, so that every
 * name opens the very device it lists; empty for a device that no name
 * would open. Gives the playback devices' count, or -1; *names is to be
 * freed. */
static int listed_names(ma_context* context, ma_device_info** playback, device_name** names) {
  ma_uint32 count = 0;
  *names = NULL;
  if (ma_context_get_devices(context, playback, &count, NULL, NULL) != MA_SUCCESS || count > INT32_MAX) return -1;
  *names = calloc(count > 0 ? count : 1, sizeof **names);
  if (*names == NULL) return -1;
  for (ma_uint32 i = 0; i < count; i++) {
    const ma_device_info* d = &(*playback)[i];
    const char* name = d->name;
    if (name[0] == '\0' || named_before(*names, i, name)) {
      name = context->backend == ma_backend_alsa ? d->id.alsa : "";
      if (strlen(name) >= sizeof(*names)->text || named_before(*names, i, name)) name = "";
    }
    memcpy((*names)[i].text, name, strlen(name) + 1);
  }
  return (int)count;
}

/* The id, on `context`, of the playback device listed as `name`. */
static int find_device(ma_context* context, const char* name, ma_device_id* id) {
  ma_device_info* playback = NULL;
  device_name* names = NULL;
  const int count = listed_names(context, &playback, &names);
  int found = -1;
  for (int i = 0; i < count && found < 0; i++) {
    if (names[i].text[0] != '\0' && strcmp(names[i].text, name) == 0) {
      *id = playback[i].id;
      found = 0;
    }
  }
  free(names);
  return found;
}

static ma_device_config playback_config(lv_output* out) {
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.format = ma_format_f32;
  config.playback.channels = 0;
  config.sampleRate = 0;
  config.performanceProfile = ma_performance_profile_conservative;
  /* The callback fills exactly what the device thread writes next, so
   * that between two calls every frame handed is in the device, none in a
   * buffer of miniaudio's own: what a rewind takes back is then exactly
   * the last frames handed. */
  config.noFixedSizedCallback = MA_TRUE;
  config.dataCallback = lv_output_callback;
  config.pUserData = out;
  return config;
}

/* Stores the address of `library`'s function `name` in the function pointer
 * at `call` (dlsym gives an object pointer, which ISO C does not convert). */
static int load_call(void* library, const char* name, void* call, size_t size) {
  void* found = dlsym(library, name);
  if (found == NULL || size != sizeof found) return 0;
  memcpy(call, &found, size);
  return 1;
}

/* libasound's calls that read the configuration a device was opened from
 * (snd_config_t and snd_pcm_t are opaque here). */
struct alsa_config {
  const char* (*pcm_name)(void* pcm);
  int (*update_ref)(void** top);
  void (*unref)(void* top);
  int (*search_definition)(void* config, const char* base, const char* key, void** result);
  int (*search)(void* config, const char* key, void** result);
  int (*get_string)(const void* config, const char** value);
  int (*get_type)(const void* config);
  int (*delete_node)(void* config);
};

enum { ALSA_CONFIG_TYPE_COMPOUND = 1024 }; /* SND_CONFIG_TYPE_COMPOUND */

static int load_alsa_config(void* library, struct alsa_config* c) {
  return load_call(library, "snd_pcm_name", &c->pcm_name, sizeof c->pcm_name) &&
         load_call(library, "snd_config_update_ref", &c->update_ref, sizeof c->update_ref) &&
         load_call(library, "snd_config_unref", &c->unref, sizeof c->unref) &&
         load_call(library, "snd_config_search_definition", &c->search_definition, sizeof c->search_definition) &&
         load_call(library, "snd_config_search", &c->search, sizeof c->search) &&
         load_call(library, "snd_config_get_string", &c->get_string, sizeof c->get_string) &&
         load_call(library, "snd_config_get_type", &c->get_type, sizeof c->get_type) &&
         load_call(library, "snd_config_delete", &c->delete_node, sizeof c->delete_node);
}

/* ALSA's own plugins that hand every frame on to one slave and keep none
 * that rewinding them does not take back from the slave too. Any other type
 * may keep or send on frames of its own: a plugin built outside ALSA (a
 * sound server's, a Bluetooth plugin: it has already sent on what it took,
 * whatever its position says), or ALSA's own that mix, split or serve. */
static const char* const alsa_passing_types[] = {"plug",  "linear", "lfloat", "route",  "copy",     "softvol",
                                                 "hooks", "empty",  "asym",   "dmix",   "dshare",   "file",
                                                 "mulaw", "alaw",   "adpcm",  "iec958", "mmap_emul"};

static int is_passing(const char* type) {
  for (size_t i = 0; i < sizeof alsa_passing_types / sizeof alsa_passing_types[0]; i++) {
    if (strcmp(alsa_passing_types[i], type) == 0) return 1;
  }
  return 0;
}

/* A chain longer than this is not followed (ALSA's own limit is larger). */
enum { ALSA_CHAIN_DEPTH = 32 };

/* Whether the PCM configured by `pcm` (a compound, or a PCM's name) is a
 * chain of ALSA's own passing plugins that ends at a card's hardware device
 * or at ALSA's null plugin, which plays nothing (the file plugin over it is
 * the usual way to feed a FIFO: it writes out only what its buffer cannot
 * hold, and takes back only what it has not written), read as ALSA reads it
 * when it opens the device: a plugin's slave (asym's "playback") given by
 * name is a "pcm_slave" definition, and the slave's "pcm" given by name a
 * "pcm" one. */
static int ends_at_card(const struct alsa_config* c, void* root, void* pcm, int depth) {
  const char* text = NULL;
  void* made = NULL;
  if (depth > ALSA_CHAIN_DEPTH ||
      (c->get_string(pcm, &text) >= 0 && c->search_definition(root, "pcm", text, &made) < 0)) {
    return 0;
  }
  if (made != NULL) pcm = made;
  int card = 0;
  void* node = NULL;
  const char* type = NULL;
  void* slave = NULL;
  if (c->get_type(pcm) != ALSA_CONFIG_TYPE_COMPOUND || c->search(pcm, "type", &node) < 0 ||
      c->get_string(node, &type) < 0) {
    card = 0;
  } else if (strcmp(type, "hw") == 0 || strcmp(type, "null") == 0) {
    card = 1;
  } else if (is_passing(type) && c->search(pcm, strcmp(type, "asym") == 0 ? "playback" : "slave", &slave) >= 0) {
    void* named = NULL;
    if (c->get_string(slave, &text) >= 0 && c->search_definition(root, "pcm_slave", text, &named) >= 0) {
      slave = named;
    }
    void* next = NULL;
    if (c->get_type(slave) == ALSA_CONFIG_TYPE_COMPOUND && c->search(slave, "pcm", &next) >= 0) {
      card = ends_at_card(c, root, next, depth + 1);
    }
    if (named != NULL) c->delete_node(named);
  }
  if (made != NULL) c->delete_node(made);
  return card;
}

/* Whether what the opened device `pcm` has taken but not played can be
 * taken back from it: only through ALSA's own plugins in front of a card
 * (or of the null plugin), which keep every frame they took until the card
 * plays it. */
static int can_take_back(void* library, void* pcm) {
  struct alsa_config c;
  if (!load_alsa_config(library, &c)) return 0;
  const char* name = c.pcm_name(pcm);
  void* top = NULL;
  if (name == NULL || c.update_ref(&top) < 0) return 0;
  void* definition = NULL;
  int card = c.search_definition(top, "pcm", name, &definition) >= 0 && ends_at_card(&c, top, definition, 0);
  if (definition != NULL) c.delete_node(definition);
  c.unref(top);
  return card;
}

/* On an ALSA device made of ALSA's own plugins in front of a card (or of
 * the null plugin) that plays at the rate and channel count it is given (no
 * converter of miniaudio's keeps frames of its own), the calls that take
 * back what it holds; libasound is already loaded by miniaudio. */
static void find_recall(lv_output* out) {
  const ma_device* device = &out->device;
  if (device->pContext->backend != ma_backend_alsa || device->playback.internalSampleRate != device->sampleRate ||
      device->playback.internalChannels != device->playback.channels) {
    return;
  }
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (library == NULL) return;
  if (!can_take_back(library, device->alsa.pPCMPlayback)) {
    dlclose(library);
    return;
  }
  if (!load_call(library, "snd_pcm_avail_update", &out->alsa.avail_update, sizeof out->alsa.avail_update) ||
      !load_call(library, "snd_pcm_rewindable", &out->alsa.rewindable, sizeof out->alsa.rewindable) ||
      !load_call(library, "snd_pcm_rewind", &out->alsa.rewind, sizeof out->alsa.rewind)) {
    out->alsa.rewind = NULL;
    dlclose(library);
    return;
  }
  out->alsa.library = library;
  /* 10 ms stay: a card may already be fetching the frames right after
   * the position it reports. */
  out->keep_frames = device->sampleRate / 100;
  uint64_t period_ms = (uint64_t)device->playback.internalPeriodSizeInFrames * 1000 / device->sampleRate;
  /* The callback comes at least once a period while the device plays. */
  out->recall_wait_ms = (uint32_t)(2 * (period_ms < 1000 ? period_ms : 1000) + 20);
}

static int init_recall(lv_output* out) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return -1;
  int failed =
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 || pthread_cond_init(&out->recall_done, &attr) != 0;
  pthread_condattr_destroy(&attr);
  if (failed) return -1;
  if (pthread_mutex_init(&out->recall_mu, NULL) != 0) {
    pthread_cond_destroy(&out->recall_done);
    return -1;
  }
  return 0;
}

static void uninit_recall(lv_output* out) {
  pthread_mutex_destroy(&out->recall_mu);
  pthread_cond_destroy(&out->recall_done);
  if (out->alsa.library != NULL) dlclose(out->alsa.library);
}

/* The rest of an open once the device is initialised: the take-back, the
 * ring, the exclusion with the discard, and the start. Frees everything on
 * failure. */
static lv_output* finish_open(lv_output* out, uint32_t* rate, uint32_t* channels) {
  *rate = out->device.sampleRate;
  *channels = out->device.playback.channels;
  out->frame_bytes = 4 * *channels;
  uint64_t buffer = (uint64_t)out->device.playback.internalPeriodSizeInFrames * out->device.playback.internalPeriods;
  if (out->device.playback.internalSampleRate != 0) {
    buffer = buffer * *rate / out->device.playback.internalSampleRate;
  }
  out->device_frames = buffer > UINT32_MAX / 2 ? UINT32_MAX / 2 : (uint32_t)buffer;
  if (*channels == 0 || *rate < 2 || init_recall(out) != 0) {
    ma_device_uninit(&out->device);
    free(out);
    return NULL;
  }
  find_recall(out);
  /* Room for what a pause takes back, beside the half second the writer
   * may fill: at most the device's buffer, and never more than a second. */
  if (out->alsa.rewind != NULL) out->guard = out->device_frames < *rate ? out->device_frames : *rate;
  if (ma_pcm_rb_init(ma_format_f32, *channels, *rate / 2 + out->guard, NULL, NULL, &out->ring) != MA_SUCCESS) {
    ma_device_uninit(&out->device);
    uninit_recall(out);
    free(out);
    return NULL;
  }
  if (ma_mutex_init(&out->take) != MA_SUCCESS) {
    ma_device_uninit(&out->device);
    uninit_recall(out);
    ma_pcm_rb_uninit(&out->ring);
    free(out);
    return NULL;
  }
  if (ma_device_start(&out->device) != MA_SUCCESS) {
    ma_device_uninit(&out->device);
    uninit_recall(out);
    ma_mutex_uninit(&out->take);
    ma_pcm_rb_uninit(&out->ring);
    free(out);
    return NULL;
  }
  return out;
}

lv_output* lv_output_open(const char* name, uint32_t* rate, uint32_t* channels) {
  lv_output* out = calloc(1, sizeof *out);
  if (out == NULL) return NULL;
  ma_device_config config = playback_config(out);

  ma_result opened;
  if (name[0] != '\0') {
    /* A named device opens on the backend that listed it: a device id of one
     * backend means nothing to another, and falling back to some other
     * device would play where nobody asked. */
    ma_context context;
    ma_device_id id;
    if (open_context(&context) != 0) {
      free(out);
      return NULL;
    }
    if (find_device(&context, name, &id) != 0) {
      ma_context_uninit(&context);
      free(out);
      return NULL;
    }
    ma_backend backend = context.backend;
    config.playback.pDeviceID = &id;
    opened = ma_device_init_ex(&backend, 1, NULL, &config, &out->device);
    ma_context_uninit(&context);
  } else {
    opened = ma_device_init_ex(NULL, 0, NULL, &config, &out->device);
  }
  if (opened != MA_SUCCESS) {
    free(out);
    return NULL;
  }
  return finish_open(out, rate, channels);
}

lv_output* lv_output_open_alsa(const char* pcm, uint32_t* rate, uint32_t* channels) {
  ma_device_id id;
  memset(&id, 0, sizeof id);
  /* A name that does not fit would open some other, shorter name; one that
   * starts with ':' would let miniaudio pick among plugins. */
  if (pcm[0] == '\0' || pcm[0] == ':' || strlen(pcm) >= sizeof id.alsa) return NULL;
  memcpy(id.alsa, pcm, strlen(pcm) + 1);
  lv_output* out = calloc(1, sizeof *out);
  if (out == NULL) return NULL;
  ma_device_config config = playback_config(out);
  config.playback.pDeviceID = &id;
  ma_backend backend = ma_backend_alsa;
  if (ma_device_init_ex(&backend, 1, NULL, &config, &out->device) != MA_SUCCESS) {
    free(out);
    return NULL;
  }
  return finish_open(out, rate, channels);
}

/* Under take: the real frames handed that the device has not yet played,
 * before this call's frames push any out. A device asks for more once it
 * has room, but what it took may wait beyond its buffer (a plugin's own, a
 * pipe): only a whole buffer handed after a frame counts it as played, and
 * the device never holds more than its buffer. */
static uint32_t held_frames(const lv_output* out) {
  uint64_t played = out->handed > out->device_frames ? out->handed - out->device_frames : 0;
  if (played < out->played_before) played = out->played_before;
  uint64_t from = out->run_start > played ? out->run_start : played;
  uint64_t held = out->run_end > from ? out->run_end - from : 0;
  return held < out->device_frames ? (uint32_t)held : out->device_frames;
}

/* Under take, on the device's thread between two writes: takes back what
 * the device holds but for its next keep_frames, down to frame `floor` of
 * those handed at most (the start of the latest run of real frames, or
 * later: what lies before it already counts as played), and gives how many
 * real frames it took back: the last ones handed. */
static uint32_t take_back(lv_output* out, uint64_t floor) {
  void* pcm = out->device.alsa.pPCMPlayback;
  if (floor < out->run_start) floor = out->run_start;
  if (floor >= out->handed || out->alsa.avail_update(pcm) < 0) return 0;
  long can = out->alsa.rewindable(pcm);
  if (can <= (long)out->keep_frames) return 0;
  uint64_t frames = (uint64_t)(can - (long)out->keep_frames);
  if (frames > out->handed - floor) frames = out->handed - floor;
  if (frames == 0) return 0;
  long rewound = out->alsa.rewind(pcm, (unsigned long)frames);
  if (rewound <= 0) return 0;
  uint64_t from = out->handed - ((uint64_t)rewound < frames ? (uint64_t)rewound : frames);
  uint32_t real = out->run_end > from ? (uint32_t)(out->run_end - from) : 0;
  /* What the device still holds is known exactly now. */
  const uint64_t left = (uint64_t)can - (out->handed - from);
  out->played_before = from > left ? from - left : 0;
  out->handed = from;
  if (out->run_end > from) out->run_end = from;
  if (out->ring_from > from) out->ring_from = from;
  return real;
}

/* Under take: moves the ring's read position back over the last `frames`
 * frames the callback took, which the writer's guard kept in place; the
 * ring's encoded read offset holds the byte offset in its low 31 bits and
 * a flag that flips at each pass over the storage's end. */
static void ring_unread(lv_output* out, uint32_t frames) {
  ma_rb* rb = &out->ring.rb;
  const uint32_t bytes = frames * out->frame_bytes;
  const uint32_t encoded = __atomic_load_n(&rb->encodedReadOffset, __ATOMIC_SEQ_CST);
  uint32_t offset = encoded & 0x7FFFFFFFu;
  uint32_t pass = encoded & 0x80000000u;
  if (offset >= bytes) {
    offset -= bytes;
  } else {
    offset = rb->subbufferSizeInBytes - (bytes - offset);
    pass ^= 0x80000000u;
  }
  __atomic_store_n(&rb->encodedReadOffset, offset | pass, __ATOMIC_SEQ_CST);
}

/* Under take: answers a flush or a pause that asked for what the device
 * holds. A pause takes back only frames that are still in the ring, just
 * before its read position, and puts them back there. */
static void answer_recall(lv_output* out) {
  pthread_mutex_lock(&out->recall_mu);
  if (atomic_load(&out->recall) == 1) {
    if (out->recall_keeps) {
      uint64_t floor = out->run_end > out->guard ? out->run_end - out->guard : 0;
      if (floor < out->ring_from) floor = out->ring_from;
      out->recalled = take_back(out, floor);
      ring_unread(out, out->recalled);
    } else {
      out->recalled = take_back(out, out->run_start);
    }
    atomic_store(&out->recall, 2);
    pthread_cond_broadcast(&out->recall_done);
  }
  pthread_mutex_unlock(&out->recall_mu);
}

void lv_output_callback(struct ma_device* device, void* output, const void* input, unsigned int frame_count) {
  (void)input;
  if (frame_count == 0) return;
  lv_output* out = device->pUserData;
  if (!out->named) {
    /* miniaudio's thread starts with the name of whoever opened the device
     * (a controller's reader, say); it works for the device. */
    out->named = 1;
    pthread_setname_np(pthread_self(), "out-device");
  }
  unsigned char* dst = output;
  ma_uint32 delivered = 0;
  ma_mutex_lock(&out->take);
  if (atomic_load(&out->recall) == 1) answer_recall(out);
  atomic_store(&out->held, held_frames(out));
  while (!atomic_load(&out->paused) && delivered < frame_count) {
    ma_uint32 run = frame_count - delivered;
    void* src = NULL;
    if (ma_pcm_rb_acquire_read(&out->ring, &run, &src) != MA_SUCCESS || run == 0) break;
    /* Before the ring shows the frames gone, so that the delay never
     * misses them (nor counts them twice for long). */
    atomic_fetch_add(&out->held, run);
    memcpy(dst + (size_t)delivered * out->frame_bytes, src, (size_t)run * out->frame_bytes);
    ma_pcm_rb_commit_read(&out->ring, run);
    delivered += run;
  }
  if (delivered > 0) {
    /* Real frames right after the previous ones continue their run; after
     * silence they begin a new one. */
    if (out->run_end != out->handed) out->run_start = out->handed;
    out->run_end = out->handed + delivered;
    atomic_store(&out->held, held_frames(out));
  }
  out->handed += frame_count;
  ma_mutex_unlock(&out->take);
  /* What is not delivered stays as the silence miniaudio put there. */
  atomic_fetch_add_explicit(&out->taken, delivered, memory_order_relaxed);
  /* Sequentially consistent against the writer's arming and its look at the
   * ring: either the writer sees the frames taken here, or this sees it
   * armed. */
  if (atomic_load(&out->room_armed) && ma_pcm_rb_available_read(&out->ring) <= atomic_load(&out->room_low) &&
      atomic_exchange(&out->room_armed, 0)) {
    out->room(out->room_context);
  }
}

uint32_t lv_output_write(lv_output* out, const void* data, uint32_t frames) {
  const uint32_t room = ma_pcm_rb_available_write(&out->ring);
  ma_uint32 run = room > out->guard ? room - out->guard : 0;
  if (run > frames) run = frames;
  void* dst = NULL;
  if (run == 0 || ma_pcm_rb_acquire_write(&out->ring, &run, &dst) != MA_SUCCESS || run == 0) return 0;
  memcpy(dst, data, (size_t)run * out->frame_bytes);
  ma_pcm_rb_commit_write(&out->ring, run);
  return run;
}

uint32_t lv_output_capacity(lv_output* out) {
  return ma_pcm_rb_get_subbuffer_size(&out->ring) - out->guard;
}

void lv_output_on_room(lv_output* out, void (*room)(void* context), void* context) {
  out->room = room;
  out->room_context = context;
}

int lv_output_want_room(lv_output* out, uint32_t low) {
  if (out->room == NULL) return 1;
  atomic_store(&out->room_low, low);
  atomic_store(&out->room_armed, 1);
  if (ma_pcm_rb_available_read(&out->ring) > low) return 0;
  /* Drained meanwhile: the callback need not call. */
  atomic_store(&out->room_armed, 0);
  return 1;
}

uint32_t lv_output_delay(lv_output* out) {
  return ma_pcm_rb_available_read(&out->ring);
}

uint32_t lv_output_device_frames(lv_output* out) {
  return out->device_frames;
}

uint32_t lv_output_unplayed(lv_output* out) {
  /* Under the callback's exclusion: frames on their way from the ring to
   * the device count in both for a moment, which would show the position
   * a bite early. */
  ma_mutex_lock(&out->take);
  uint32_t unplayed = ma_pcm_rb_available_read(&out->ring) + atomic_load(&out->held);
  ma_mutex_unlock(&out->take);
  return unplayed;
}

uint32_t lv_output_held(lv_output* out) {
  return atomic_load(&out->held);
}

int lv_output_rest(lv_output* out) {
  return ma_device_stop(&out->device) == MA_SUCCESS ? 0 : -1;
}

int lv_output_wake(lv_output* out) {
  if (ma_device_get_state(&out->device) == ma_device_state_started) return 0;
  return ma_device_start(&out->device) == MA_SUCCESS ? 0 : -1;
}

/* Asks the callback to take back what the device holds (to keep in the
 * ring with `keeps`), and waits for its answer for at most recall_wait_ms:
 * a stopped or stuck device keeps what it took. Gives the real frames taken
 * back. */
static uint32_t recall_held(lv_output* out, int keeps) {
  if (out->alsa.rewind == NULL || atomic_load(&out->held) == 0 || lv_output_stopped(out)) return 0;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += out->recall_wait_ms / 1000;
  deadline.tv_nsec += (long)(out->recall_wait_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&out->recall_mu);
  out->recall_keeps = keeps;
  atomic_store(&out->recall, 1);
  while (atomic_load(&out->recall) == 1 &&
         pthread_cond_timedwait(&out->recall_done, &out->recall_mu, &deadline) != ETIMEDOUT) {
  }
  uint32_t recalled = atomic_load(&out->recall) == 2 ? out->recalled : 0;
  atomic_store(&out->recall, 0);
  pthread_mutex_unlock(&out->recall_mu);
  return recalled;
}

uint32_t lv_output_flush(lv_output* out) {
  ma_mutex_lock(&out->take);
  uint32_t discarded = ma_pcm_rb_available_read(&out->ring);
  ma_pcm_rb_seek_read(&out->ring, discarded);
  /* What the device took no longer lies right before the read position. */
  out->ring_from = out->handed;
  ma_mutex_unlock(&out->take);
  return discarded + recall_held(out, 0);
}

int lv_output_pause(lv_output* out, int paused) {
  atomic_store(&out->paused, paused != 0);
  /* Whatever the device took back goes to the ring again, and plays after
   * the resume. */
  if (paused) recall_held(out, 1);
  return 0;
}

uint32_t lv_output_taken(lv_output* out) {
  return atomic_load_explicit(&out->taken, memory_order_relaxed);
}

int lv_output_stopped(lv_output* out) {
  return ma_device_get_state(&out->device) != ma_device_state_started;
}

void lv_output_close(lv_output* out) {
  if (out == NULL) return;
  /* Uninitialising the device stops and joins its thread, so the callback
   * no longer touches the ring. */
  ma_device_uninit(&out->device);
  uninit_recall(out);
  ma_pcm_rb_uninit(&out->ring);
  ma_mutex_uninit(&out->take);
  free(out);
}

int lv_output_device_name(int index, char* text, size_t size) {
  if (index < 0 || text == NULL || size == 0) return -1;
  ma_context context;
  if (open_context(&context) != 0) return -1;
  ma_device_info* playback = NULL;
  device_name* names = NULL;
  const int count = listed_names(&context, &playback, &names);
  int result = -1;
  /* The index counts the devices a name opens. */
  for (int i = 0, listed = 0; i < count && result < 0; i++) {
    if (names[i].text[0] == '\0' || listed++ < index) continue;
    size_t n = strlen(names[i].text);
    if (n > size - 1) n = size - 1;
    memcpy(text, names[i].text, n);
    text[n] = '\0';
    result = 0;
  }
  free(names);
  ma_context_uninit(&context);
  return result;
}
