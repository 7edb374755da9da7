#pragma once
// Test helper: a command of the fake WhatsApp whose failure fails the test.

#include <gtest/gtest.h>

#include "internal/wa/testutil/fake_whatsapp.h"
#include "internal/wa/wa.h"

namespace pel::wa::testutil {

// Runs cmd and answers its result; a failed command, or a fake that exited
// meanwhile, fails the calling test and answers null.
inline base::Json CallFake(FakeWhatsAppProgram& fake, const base::Json& cmd) {
  base::Json a = fake.Ask(cmd);
  EXPECT_TRUE(a.is_object()) << "the fake WhatsApp exited during " << cmd.dump();
  EXPECT_TRUE(a.value("ok", false)) << cmd.dump() << ": " << a.dump();
  return a.is_object() && a.contains("result") ? a["result"] : base::Json();
}

// A Base64 field of a fake's answer, decoded; empty when absent or broken.
inline std::string B64(const base::Json& j, const char* key) {
  auto b = base::Base64Decode(j.value(key, ""));
  return b ? *b : std::string();
}

// A file the fake's media_upload took, as a message of the type describes it.
inline MediaDownload DescribeUpload(const base::Json& up, const std::string& type) {
  MediaDownload d;
  d.directPath = up.value("direct_path", "");
  d.mediaKey = B64(up, "media_key");
  d.fileSHA256 = B64(up, "file_sha256");
  d.fileEncSHA256 = B64(up, "file_enc_sha256");
  d.mediaType = type;
  d.keyInfo = type == "image"   ? "WhatsApp Image Keys"
              : type == "video" ? "WhatsApp Video Keys"
              : type == "audio" ? "WhatsApp Audio Keys"
                                : "WhatsApp Document Keys";
  return d;
}

}  // namespace pel::wa::testutil
