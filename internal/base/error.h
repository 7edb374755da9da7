#pragma once
// Failures as values. An Error carries its full text ("open archive in /x: database
// is locked"), the chain of causes it wraps, and possibly a well-known sentinel that
// stays recognisable through any wrapping: err.Is(store::kNoRows).
//
// The contexts in front say where a failure happened and may name what it was
// about (a file, a chat); the cause a chain starts from says what went wrong
// (the system's or a library's reason) and names nothing of the user's, and so
// does a sentinel's own text. Reason() relies on that.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pel::base {

// A well-known error. Declare one as `inline constexpr Sentinel kName{"text"};` in a
// module header; errors made from it compare by the sentinel's address, never by text.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: implicit by design
  Error(const Sentinel& s, std::string text) : text_(std::move(text)), sentinel_(&s) {}

  // The whole text, contexts first.
  const std::string& Message() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // True when this error or any cause it wraps was made from s.
  bool Is(const Sentinel& s) const;

  // The error wrapped by this one, or null.
  const Error* Cause() const { return cause_.get(); }

  // Returns "context: <this text>" keeping this error as the cause.
  Error Wrap(std::string_view context) const;

  // What went wrong without where: the text of the cause the chain starts
  // from, or that cause's sentinel's own text when it was made from one.
  // "open zip /x/Chat.zip: Not a zip archive" gives "Not a zip archive". For
  // log lines that may leave the computer.
  std::string Reason() const;

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Fail("...") / Fail(kSentinel) / Fail("context", cause) build the unexpected value.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected(Error(s)); }
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected(cause.Wrap(context));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

// Well-known errors shared by every module.
inline constexpr Sentinel kCancelled{"context canceled"};
inline constexpr Sentinel kDeadline{"context deadline exceeded"};
inline constexpr Sentinel kClosed{"archive is closed"};
inline constexpr Sentinel kNotFound{"not found"};
inline constexpr Sentinel kInvalid{"invalid argument"};

// The text of the exception being handled: what() of a std::exception, else
// "unknown fault". Call only inside a catch block.
std::string CurrentExceptionText();

// Turns the exception being handled into an Error and logs it with the boundary's
// name. Call only inside a catch block at a job, event-handler or start-up boundary.
Error FromCurrentException(std::string_view boundary);

}  // namespace pel::base
