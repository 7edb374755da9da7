#pragma once
// The index page's Content-Security-Policy.

#include <string>
#include <string_view>

namespace pel::web {

// The policy for an index page: only this server's own files, plus the
// SHA-256 of each inline script the page carries (the one that puts a stored
// theme on the page before the first drawing), so no other inline script runs.
std::string IndexPolicy(std::string_view index_html);

}  // namespace pel::web
