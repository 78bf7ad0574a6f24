/*
 * Implements the test helpers declared in the header. Fixtures are made by running the ffmpeg
 * command in the process's temporary directory and cached by name for the rest of the run. A log
 * capture points FFmpeg's global log callback at a static function that appends each formatted
 * line, under a mutex, to whichever capture is current. The bit writer packs values most
 * significant bit first.
 */
#include "ffext_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ffext::testing {

bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "could not write " << path;
}

fixtures& fixtures::get() {
  static fixtures f;
  return f;
}

fixtures::fixtures() : tmp_("lv-ffext-test"), dir_(tmp_.path()) {}

fixtures::~fixtures() = default;

// The cache is keyed by name alone, so a later call with the same name but another command returns
// the first file unchanged.
std::filesystem::path fixtures::path(const std::string& name, const std::string& command) {
  auto done = made_.find(name);
  if (done != made_.end()) return done->second;
  if (dir_.empty()) {
    ADD_FAILURE() << "no fixture directory";
    return {};
  }
  // A time bound of its own, so that a stuck encoder fails the test rather
  // than the whole binary's time-out.
  std::string full = "cd '" + dir_.string() + "' && timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y " +
                     command + " '" + name + "'";
  // A failure is not cached, so a later call with that name runs the command again.
  if (std::system(full.c_str()) != 0 || !std::filesystem::exists(dir_ / name)) {
    ADD_FAILURE() << "could not make fixture " << name << " with: ffmpeg " << command;
    return {};
  }
  made_[name] = dir_ / name;
  return dir_ / name;
}

std::filesystem::path fixtures::scratch(const std::string& suffix) {
  return dir_ / ("scratch-" + std::to_string(++scratch_) + suffix);
}

std::mutex logCapture::mu_;
logCapture* logCapture::current_ = nullptr;

// Only one capture is current; a second live capture takes over, and destroying either one clears
// the callback for both.
logCapture::logCapture() {
  std::lock_guard lock(mu_);
  current_ = this;
  av_log_set_callback(&logCapture::callback);
}

logCapture::~logCapture() {
  av_log_set_callback(av_log_default_callback);
  std::lock_guard lock(mu_);
  current_ = nullptr;
}

// The message is formatted before the lock is taken; text past 1023 characters is cut off.
void logCapture::callback(void*, int level, const char* fmt, va_list vl) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, vl);
  std::lock_guard lock(mu_);
  if (current_) current_->lines_.push_back({level, buf});
}

std::vector<logCapture::line> logCapture::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

int logCapture::count(int level, const std::string& text) {
  int n = 0;
  for (const auto& l : lines()) {
    if (l.level == level && l.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Example: put(5, 3) on an empty writer pushes one zero byte and sets bits 1, 0, 1, giving 0xA0
// with size 3.
void bitWriter::put(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    if (bits_ % 8 == 0) data_.push_back(0);
    if ((value >> i) & 1) data_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

void bitWriter::append(const bitWriter& other) {
  for (int i = 0; i < other.bits_; ++i) put((other.data_[i / 8] >> (7 - i % 8)) & 1, 1);
}

// Example with n1=4, n2=8: value 2 is written in 4 bits; value 20 is written as 15, then 5 in 8
// bits. When n3 is 0 the second field takes the whole remainder.
void bitWriter::putEscaped(uint32_t value, int n1, int n2, int n3) {
  const uint32_t max1 = (1u << n1) - 1;
  if (value < max1) return put(value, n1);
  put(max1, n1);
  value -= max1;
  const uint32_t max2 = (1u << n2) - 1;
  if (value < max2 || n3 == 0) return put(value, n2);
  put(max2, n2);
  put(value - max2, n3);
}

std::string metadataValue(const AVStream* st, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(st->metadata, key, nullptr, AV_DICT_MATCH_CASE);
  return e ? e->value : "(none)";
}

std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace ffext::testing
