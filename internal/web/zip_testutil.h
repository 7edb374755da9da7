#pragma once
// Reading a zip the pages answer, for tests.

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

namespace pel::web::testutil {

// The entries of the zip in bytes by name (every one deflated), and their
// order when asked.
inline std::map<std::string, std::string> ReadZip(const std::string& bytes, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    ADD_FAILURE() << "zip can't be opened: " << zip_error_strerror(&err);
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string buf(st.size, '\0');
    EXPECT_EQ(zip_fread(f, buf.data(), buf.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out[st.name] = buf;
    if (order) order->push_back(st.name);
  }
  zip_close(z);
  return out;
}

}  // namespace pel::web::testutil
