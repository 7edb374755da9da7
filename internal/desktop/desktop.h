#pragma once
// The desktop around the program: how it reaches the user outside its pages.
// Windows shows message boxes and attaches to the console of the shell that
// started it; elsewhere standard error stands in for both.

#include <string_view>

#include "internal/base/base.h"

namespace pel::desktop {

// Shows text as an error to the user, titled title, and waits until it is
// dismissed. NUL characters are dropped from both texts. Without a message box
// (Linux), the text alone is written as one line to standard error, and the
// error is that write's failure. Any thread.
[[nodiscard]] base::Status ShowError(std::string_view title, std::string_view text);

// Whether standard error can be written to now: a terminal, a pipe or a file.
// A program started without one (closed descriptor) answers false, and failures
// then go through ShowError instead. Call from the main thread before output.
bool AttachParentConsole();

}  // namespace pel::desktop
