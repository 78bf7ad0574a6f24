#include "media/media.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "media/lv_media.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace media {
namespace {

constexpr int32_t codeIOError = -5;  // AVERROR(EIO), FFmpeg's "I/O error"
constexpr int32_t textSize = 256;

// A registered source and what its reads said during the current decoder
// call. Only the task inside that call touches the record fields: the
// callbacks run on it, synchronously.
struct registeredSource {
  explicit registeredSource(base::mediaSourcePtr s) : source(std::move(s)) {}
  const base::mediaSourcePtr source;
  bool interrupted = false;
  base::Error failure;

  void reset() noexcept {
    interrupted = false;
    failure = {};
  }
};
using registeredPtr = std::shared_ptr<registeredSource>;

// Maps the integer handles that travel through FFmpeg to their sources, so
// that library code never holds a pointer into the caller's memory. Any
// thread.
class sourceRegistry {
 public:
  uintptr_t add(registeredPtr entry) {
    std::lock_guard lock(mu_);
    do {
      ++last_;
    } while (last_ == 0 || entries_.count(last_) != 0);
    entries_.emplace(last_, std::move(entry));
    return last_;
  }
  registeredPtr find(uintptr_t handle) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
  }
  void remove(uintptr_t handle) {
    std::lock_guard lock(mu_);
    entries_.erase(handle);
  }

 private:
  std::mutex mu_;
  uintptr_t last_ = 0;
  std::unordered_map<uintptr_t, registeredPtr> entries_;
};

sourceRegistry& registry() {
  static sourceRegistry r;
  return r;
}

base::Error avError(int32_t code) {
  char text[textSize] = {};
  lv_describe(code, text, textSize);
  return base::Error::New(text);
}

const base::Error& errCannotSeek() {
  static const base::Error e = base::Error::New("this stream cannot seek");
  return e;
}

// The glue's sample format code for an output format: the 24-bit layouts
// travel as signed 32-bit; the sample preparation narrows them.
int32_t formatCode(base::sampleFormat sample) {
  if (sample == base::sampleFormat::s16) return 0;
  if (sample == base::sampleFormat::f32) return 2;
  return 1;
}

class ffmpegDecoder final : public base::decoder {
 public:
  ffmpegDecoder(lv_media* media, uintptr_t handle, registeredPtr entry, bool seekable)
      : media_(media), handle_(handle), entry_(std::move(entry)), source_(entry_->source), seekable_(seekable) {}
  ffmpegDecoder(const ffmpegDecoder&) = delete;
  ffmpegDecoder& operator=(const ffmpegDecoder&) = delete;
  ~ffmpegDecoder() override { Close(); }

  void Close() override {
    if (!media_) return;
    lv_close(media_);
    media_ = nullptr;
    // No callback can arrive for the handle once the glue record is gone.
    registry().remove(handle_);
    source_->Close();
  }

  base::nativeInfo Native() override {
    int32_t rate = 0;
    int32_t channels = 0;
    double duration = 0;
    double estimate = 0;
    if (media_) {
      lv_info(media_, &rate, &channels, &duration);
      estimate = lv_estimated_duration(media_);
    }
    return {rate, channels, duration, estimate};
  }

  double Position() override { return media_ ? lv_position(media_) : 0; }

  base::Result<std::span<std::byte>> Read() override {
    if (!media_) return base::fail(base::errReadInterrupted());
    entry_->reset();
    uint8_t* data = nullptr;
    int32_t n = lv_read(media_, &data);
    if (n == 0) {
      // A source that failed has not ended, whatever FFmpeg concluded.
      if (base::Error e = source_->Err()) return base::fail(e);
      return base::fail(base::errEndOfStream());
    }
    if (n < 0) return base::fail(errorFor(n));
    return std::span<std::byte>(reinterpret_cast<std::byte*>(data), static_cast<size_t>(n) * sample_);
  }

  base::Status Seek(double seconds) override {
    if (!media_) return base::fail(base::errReadInterrupted());
    entry_->reset();
    const double target = std::max(0.0, seconds);
    int32_t result = lv_seek(media_, target);
    if (result == AVERROR(ESPIPE) && !seekable_) return readAgainTo(target);
    if (result < 0) return base::fail(errorFor(result));
    return {};
  }

  base::Error SeekRefusal() override {
    // A stream of unknown size seeks by reading on, or by reading again
    // from its start: worth it only while its server outruns real time.
    if (seekable_ || source_->RunsAhead()) return {};
    return errCannotSeek();
  }

  base::Status SetOutput(base::outputFormat format) override {
    if (!media_) return base::fail(base::errReadInterrupted());
    const int32_t code = formatCode(format.sample);
    int32_t result = lv_output(media_, format.rate, format.channels, code);
    if (result < 0) return base::fail(avError(result));
    format_ = format;
    sample_ = static_cast<size_t>(std::max(format.channels, 0)) * (code == 0 ? 2 : 4);
    return {};
  }

 private:
  // The error for a glue code: the source's own answer when it was
  // interrupted or failed during this call, else FFmpeg's text.
  base::Error errorFor(int32_t code) {
    if (code == AVERROR_EXIT || entry_->interrupted) return base::errReadInterrupted();
    if (base::Error e = source_->Err()) return e;
    if (entry_->failure) return entry_->failure;
    return avError(code);
  }

  // A stream that cannot seek goes back by being read again from its
  // start, which its server sends again (the source makes a new request
  // unless it still holds the start): a new glue record is opened there and
  // decodes on to the target. Until it has arrived the old record stays,
  // and the source goes back to where the old one reads when the new one
  // fails, so a failed seek leaves playback where it was.
  base::Status readAgainTo(double target) {
    auto here = source_->Seek(0, 1);
    if (!here) return base::fail(here.error());
    if (auto st = source_->Seek(0, 0); !st) return base::fail(st.error());
    auto back = [&](base::Error e) -> base::Status {
      entry_->reset();
      (void)source_->Seek(*here, 0);
      return base::fail(std::move(e));
    };
    char text[textSize] = {};
    lv_media* fresh = lv_open(handle_, -1, text, textSize);
    if (!fresh)
      return back(entry_->interrupted ? base::errReadInterrupted()
                  : entry_->failure   ? entry_->failure
                                      : base::Error::New(text));
    int32_t result = lv_output(fresh, format_.rate, format_.channels, formatCode(format_.sample));
    if (result >= 0) result = lv_seek(fresh, target);
    if (result < 0) {
      base::Error e = errorFor(result);
      lv_close(fresh);
      return back(std::move(e));
    }
    lv_close(media_);
    media_ = fresh;
    return {};
  }

  lv_media* media_;
  const uintptr_t handle_;
  const registeredPtr entry_;
  const base::mediaSourcePtr source_;
  const bool seekable_;
  base::outputFormat format_{};
  size_t sample_ = 0;
};

}  // namespace

base::Result<base::decoderPtr> openFFmpeg(base::mediaSourcePtr source) {
  if (!source) return base::fail("no media source to decode");
  auto entry = std::make_shared<registeredSource>(source);
  uintptr_t handle = registry().add(entry);
  char text[textSize] = {};
  const int64_t size = source->Size();
  lv_media* media = lv_open(handle, size, text, textSize);
  if (!media) {
    registry().remove(handle);
    if (entry->interrupted) return base::fail(base::errReadInterrupted());
    if (entry->failure) return base::fail(entry->failure);
    return base::fail(base::Error::New(text));
  }
  try {
    return std::make_shared<ffmpegDecoder>(media, handle, std::move(entry), size >= 0);
  } catch (...) {
    lv_close(media);
    registry().remove(handle);
    return base::fail("out of memory");
  }
}

}  // namespace media

// The glue's callbacks: C linkage, called from inside FFmpeg, so nothing may
// throw out of them. Whatever throws (an allocation failure included) fails
// the read or seek, and the record keeps a failure that needs no allocation
// to report.
namespace media {
namespace {
const base::Error& errSourceFailed() {
  static const base::Error e = base::Error::New("the media source failed");
  return e;
}
}  // namespace
}  // namespace media

extern "C" int32_t mediaSourceRead(uintptr_t handle, uint8_t* buffer, int32_t size) {
  media::registeredPtr entry;
  try {
    entry = media::registry().find(handle);
    if (!entry || size < 0) return media::codeIOError;
    base::readResult r = entry->source->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), size));
    if (r.n > 0) return static_cast<int32_t>(std::min<size_t>(r.n, static_cast<size_t>(size)));
    if (r.err.Is(base::errReadInterrupted())) {
      entry->interrupted = true;
      return AVERROR_EXIT;
    }
    base::Error failure = r.err;
    // A read that gives nothing and says nothing: the source's own error
    // decides whether that is the end.
    if (!failure) failure = entry->source->Err();
    if (!failure || failure.Is(base::errEndOfStream())) return AVERROR_EOF;
    entry->failure = failure;
    return media::codeIOError;
  } catch (...) {
    if (entry) entry->failure = media::errSourceFailed();
    return media::codeIOError;
  }
}

extern "C" int64_t mediaSourceSeek(uintptr_t handle, int64_t offset, int32_t whence) {
  try {
    media::registeredPtr entry = media::registry().find(handle);
    if (!entry) return media::codeIOError;
    if (whence == AVSEEK_SIZE) return entry->source->Size();
    base::Result<int64_t> r = entry->source->Seek(offset, whence);
    if (!r) return media::codeIOError;
    return *r;
  } catch (...) {
    return media::codeIOError;
  }
}
