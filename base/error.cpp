#include "base/error.h"

namespace base {

namespace {
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

Error Error::Kind(errorKind kind, std::string text, std::string code, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  impl->code = std::move(code);
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

const std::string& Error::text() const noexcept {
  return impl_ ? impl_->text : emptyText();
}
errorKind Error::kind() const noexcept {
  return impl_ ? impl_->kind : errorKind::none;
}
const std::string& Error::code() const noexcept {
  return impl_ ? impl_->code : emptyText();
}
Error Error::cause() const noexcept {
  return impl_ ? Error(impl_->cause) : Error();
}

bool Error::Is(const Error& target) const noexcept {
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

Error Error::Find(errorKind kind) const noexcept {
  for (auto p = impl_; p != nullptr; p = p->cause) {
    if (p->kind == kind) return Error(p);
  }
  return Error();
}

Error protocolError(std::string code, std::string message) {
  return Error::Kind(errorKind::protocol, std::move(message), std::move(code));
}

Error permanentError(std::string text, Error cause) {
  return Error::Kind(errorKind::permanent, std::move(text), {}, std::move(cause));
}

Error firstbootError(std::string text) {
  return Error::Kind(errorKind::firstboot, std::move(text));
}

const Error& errEndOfStream() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& errReadInterrupted() {
  static const Error e = Error::New("the read was interrupted");
  return e;
}
const Error& errOutputFlushed() {
  static const Error e = Error::New("the output was flushed");
  return e;
}
const Error& errLoadCancelled() {
  static const Error e = Error::New("the load was cancelled");
  return e;
}

}  // namespace base
