// Errors as values: a cheap shared handle to an immutable error record.
//
// A default-constructed Error means "no error". Sentinel errors are single
// objects and are recognised by identity through the whole chain of causes,
// so wrapping an error with more context never hides what it was.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace base {

enum class errorKind { none, protocol, permanent, firstboot };

class Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text is `text` (usually already containing the cause's
  // text) and whose cause stays recognisable through `Is`.
  static Error Wrap(std::string text, Error cause);
  // An error of a kind that carries meaning to the caller.
  static Error Kind(errorKind kind, std::string text, std::string code = {}, Error cause = {});

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // The error's text; empty for "no error".
  const std::string& text() const noexcept;
  const char* what() const noexcept { return text().c_str(); }
  errorKind kind() const noexcept;
  // The failure code of a protocol error; empty otherwise.
  const std::string& code() const noexcept;
  Error cause() const noexcept;

  // True when `target` is this error or any of its causes (by identity).
  bool Is(const Error& target) const noexcept;
  // The first error in the chain with the given kind, or no error.
  Error Find(errorKind kind) const noexcept;

  bool operator==(const Error& other) const noexcept { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    errorKind kind = errorKind::none;
    std::string code;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = tl::expected<T, Error>;
// An operation that gives an error or none.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error::New(std::move(text)));
}

// The error of a Status, or no error.
inline Error errorOf(const Status& s) {
  return s ? Error{} : s.error();
}
inline Status statusOf(Error e) {
  if (e) return fail(std::move(e));
  return {};
}

// A failure for a controller: a failure code and a user-facing sentence.
Error protocolError(std::string code, std::string message);
// A media request that retrying cannot cure.
Error permanentError(std::string text, Error cause = {});
// A sentence for the person setting up the device.
Error firstbootError(std::string text);

// The single value a media source or decoder gives at the end of the stream.
const Error& errEndOfStream();
// "the read was interrupted": a media source's answer once after Interrupt
// and on every read after Close.
const Error& errReadInterrupted();
// "the output was flushed": Write's answer when a flush or close happened
// after the caller read the generation.
const Error& errOutputFlushed();
// "the load was cancelled": the engine's answer to a load that a stop or
// another load cut short.
const Error& errLoadCancelled();

}  // namespace base
