#pragma once
// Download names and the program's own files offered for download: the source
// archive beside the program and the licence notices.

#include <string>
#include <string_view>

namespace pel::web {

// A Content-Disposition value for a download named name: "attachment;
// filename=…" for printable ASCII (quoted when needed); otherwise a filename
// with every other character, quote and backslash as "_", and a filename* with
// the UTF-8 name percent-encoded. Never holds CR, LF or NUL.
std::string attachment(std::string_view name);

// Appends one CSV field: quoted when it holds a comma, a quote mark or a line
// break, or begins with a blank or tab; quote marks doubled.
void csvField(std::string& out, std::string_view v);

// Pellistan-source.zip in the running program's folder; "" when the program's
// path can't be found.
std::string sourcePath();
// Whether that file exists and is a regular file.
bool HasSource();
// The licence notices of what the program is built from.
std::string_view Notices();

}  // namespace pel::web
