#pragma once
// What the compiled-in SQLite was built from: Debian's source package, by
// its revision, with the patches of its series applied in order.

#ifdef __cplusplus
extern "C" {
#endif

// The package revision, such as "3.46.1-7+deb13u2".
const char* pel_sqlite3_debian_revision(void);
// The names of the patches applied, one a line, in the order applied.
const char* pel_sqlite3_debian_patches(void);

#ifdef __cplusplus
}
#endif
