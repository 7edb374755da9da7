#include "internal/web/fields.h"

#include <charconv>

#include "internal/web/answers.h"

namespace pel::web {

std::optional<base::Json> readObject(const Request& r) {
  auto j = readJSON(r);
  if (!j) return std::nullopt;
  if (j->is_null()) return base::Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

bool textField(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = jsonField(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool boolField(const base::Json& obj, std::string_view key, bool& out) {
  const base::Json* v = jsonField(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool intField(const base::Json& obj, std::string_view key, int64_t& out) {
  const base::Json* v = jsonField(obj, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX}) return false;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

sqlite::Conn* readConn(reader& rd, Response& w, const Request& r) {
  auto c = rd.conn();
  if (!c) {
    failed(w, r, 500, kReadFailed, c.error());
    return nullptr;
  }
  return *c;
}

}  // namespace pel::web
