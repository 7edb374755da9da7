#pragma once
// Small helpers the browsing handlers share: reading the fields of a JSON
// request body the way the pages send them, query numbers, and the request's
// connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/http/http.h"
#include "internal/web/records.h"

namespace pel::web {

// The request body as a JSON object: null reads as an empty object; nullopt
// when the body can't be read or holds another kind of value.
std::optional<base::Json> readObject(const Request& r);

// A field of such a body (key matched exactly, else without regard to case):
// absent or null leaves out as it is and answers true; a value of another type
// answers false (the body is then a bad request).
bool textField(const base::Json& obj, std::string_view key, std::string& out);
bool boolField(const base::Json& obj, std::string_view key, bool& out);
bool intField(const base::Json& obj, std::string_view key, int64_t& out);

// A whole decimal number (optional leading '-'), nullopt otherwise or when it
// doesn't fit 64 bits.
std::optional<int64_t> parseInt(std::string_view s);

// The request's connection, or null after answering the read failure.
sqlite::Conn* readConn(reader& rd, Response& w, const Request& r);

}  // namespace pel::web
