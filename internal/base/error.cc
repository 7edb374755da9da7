#include "internal/base/error.h"

#include <exception>

#include "internal/base/log.h"

namespace pel::base {

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sentinel_ == &s) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view context) const {
  Error out;
  out.text_.reserve(context.size() + 2 + text_.size());
  out.text_.append(context).append(": ").append(text_);
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

std::string Error::Reason() const {
  const Error* root = this;
  while (root->cause_) root = root->cause_.get();
  return root->sentinel_ ? root->sentinel_->text : root->text_;
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

Error FromCurrentException(std::string_view boundary) {
  Error err = Error("unexpected fault: " + CurrentExceptionText()).Wrap(boundary);
  Logger()->error("{}", err.Message());
  return err;
}

}  // namespace pel::base
