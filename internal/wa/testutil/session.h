#pragma once
// Test helper: a fresh session store in a folder, with its first device.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "internal/wa/session_link.h"

namespace pel::wa::testutil {

struct TestSession {
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<Device> dev;
};

// Opens dir/session.db, brings it up to date and takes its first device;
// fails the test (and leaves both empty) on error.
inline TestSession OpenSession(const std::filesystem::path& dir, std::shared_ptr<Logger> log) {
  auto st = SessionStore::Open((dir / "session.db").string(), std::move(log));
  if (!st) {
    ADD_FAILURE() << st.error().Message();
    return {};
  }
  auto up = (*st)->Upgrade(base::Context::Background());
  if (!up) {
    ADD_FAILURE() << up.error().Message();
    return {};
  }
  auto d = (*st)->GetFirstDevice(base::Context::Background());
  if (!d) {
    ADD_FAILURE() << d.error().Message();
    return {};
  }
  return {*st, *d};
}

}  // namespace pel::wa::testutil
