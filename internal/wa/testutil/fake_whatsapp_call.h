#pragma once
// Test helper: a command of the fake WhatsApp whose failure fails the test.

#include <gtest/gtest.h>

#include "internal/wa/testutil/fake_whatsapp.h"

namespace pel::wa::testutil {

// Runs cmd and answers its result; a failed command, or a fake that exited
// meanwhile, fails the calling test and answers null.
inline base::Json CallFake(FakeWhatsAppProgram& fake, const base::Json& cmd) {
  base::Json a = fake.Ask(cmd);
  EXPECT_TRUE(a.is_object()) << "the fake WhatsApp exited during " << cmd.dump();
  EXPECT_TRUE(a.value("ok", false)) << cmd.dump() << ": " << a.dump();
  return a.is_object() && a.contains("result") ? a["result"] : base::Json();
}

}  // namespace pel::wa::testutil
