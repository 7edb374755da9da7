// Messages as WhatsApp puts them on the wire, byte by byte, with every tag
// written out by hand from WhatsApp's own field numbers: a wrong number in
// wa.proto reads these as unknown fields and the row fails.

#include <gtest/gtest.h>

#include <string>

#include "internal/listener/internal.h"

namespace pel::listener {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

TEST(WireNumbers, EachContentKindFromHandWrittenBytes) {
  struct Row {
    std::string label;
    std::string wire;
    std::string kind;
    std::string body;
    std::string caption;
  };
  const std::vector<Row> rows = {
      {"conversation 1", bytes({0x0a, 0x02, 'h', 'i'}), "text", "hi", ""},
      {"extendedTextMessage 6, text 1", bytes({0x32, 0x04, 0x0a, 0x02, 'h', 'i'}), "text", "hi", ""},
      {"imageMessage 3, caption 3", bytes({0x1a, 0x03, 0x1a, 0x01, 'c'}), "image", "", "c"},
      {"videoMessage 9, gifPlayback 8", bytes({0x4a, 0x02, 0x40, 0x01}), "gif", "", ""},
      {"videoMessage 9, caption 7", bytes({0x4a, 0x03, 0x3a, 0x01, 'v'}), "video", "", "v"},
      {"ptvMessage 66", bytes({0x92, 0x04, 0x00}), "video", "", ""},
      {"audioMessage 8, PTT 6", bytes({0x42, 0x02, 0x30, 0x01}), "ptt", "", ""},
      {"audioMessage 8", bytes({0x42, 0x00}), "audio", "", ""},
      {"documentMessage 7, caption 20", bytes({0x3a, 0x04, 0xa2, 0x01, 0x01, 'd'}), "document", "", "d"},
      {"stickerMessage 26", bytes({0xd2, 0x01, 0x00}), "sticker", "", ""},
      {"contactMessage 4, displayName 1", bytes({0x22, 0x03, 0x0a, 0x01, 'A'}), "contact", "A", ""},
      {"contactsArrayMessage 13, displayName 1", bytes({0x6a, 0x03, 0x0a, 0x01, 'A'}), "contact", "A", ""},
      {"locationMessage 5, name 3", bytes({0x2a, 0x03, 0x1a, 0x01, 'N'}), "location", "N \n0.000000,0.000000", ""},
      {"liveLocationMessage 18", bytes({0x92, 0x01, 0x00}), "location", "Live location \n0.000000,0.000000", ""},
      {"pollCreationMessage 49, name 2", bytes({0x8a, 0x03, 0x03, 0x12, 0x01, 'Q'}), "poll", "Q", ""},
      {"pollCreationMessageV2 60", bytes({0xe2, 0x03, 0x03, 0x12, 0x01, 'Q'}), "poll", "Q", ""},
      {"pollCreationMessageV3 64", bytes({0x82, 0x04, 0x03, 0x12, 0x01, 'Q'}), "poll", "Q", ""},
      {"albumMessage 83, expectedImageCount 2", bytes({0x9a, 0x05, 0x02, 0x10, 0x03}), "album", "", ""},
      {"groupInviteMessage 28, groupName 4", bytes({0xe2, 0x01, 0x03, 0x22, 0x01, 'G'}), "text", "Group invite: G\n",
       ""},
      {"eventMessage 75, name 3", bytes({0xda, 0x04, 0x03, 0x1a, 0x01, 'E'}), "text", "Event: E", ""},
      {"buttonsResponseMessage 43, selectedDisplayText 2", bytes({0xda, 0x02, 0x03, 0x12, 0x01, 'B'}), "text", "B", ""},
      {"listResponseMessage 39, title 1", bytes({0xba, 0x02, 0x03, 0x0a, 0x01, 'L'}), "text", "L", ""},
      {"templateButtonReplyMessage 29, selectedDisplayText 2", bytes({0xea, 0x01, 0x03, 0x12, 0x01, 'T'}), "text", "T",
       ""},
      {"call 10", bytes({0x52, 0x00}), "call", "", ""},
      {"pollResultSnapshotMessage 88", bytes({0xc2, 0x05, 0x03, 0x0a, 0x01, 'S'}), "unknown",
       "[pollResultSnapshotMessage]", ""},
      {"encEventResponseMessage 76", bytes({0xe2, 0x04, 0x00}), "unknown", "[encEventResponseMessage]", ""},
      {"pollCreationMessageV5 111", bytes({0xfa, 0x06, 0x03, 0x12, 0x01, 'Q'}), "unknown", "[pollCreationMessageV5]",
       ""},
      {"messageContextInfo 35 alone", bytes({0x9a, 0x02, 0x00}), "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    wa::proto::Message m;
    ASSERT_TRUE(m.ParseFromString(r.wire));
    EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 0) << "a tag the schema doesn't know";
    Content c = extractContent(&m);
    EXPECT_EQ(c.kind, r.kind);
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ(c.caption, r.caption);
    // And back: the schema writes the same bytes.
    EXPECT_EQ(m.SerializeAsString(), r.wire);
  }
}

// Fields inside the content types and the history's own records.
TEST(WireNumbers, InnerFieldsFromHandWrittenBytes) {
  {
    SCOPED_TRACE("AlbumMessage: expectedImageCount 2, expectedVideoCount 3, contextInfo 17");
    wa::proto::AlbumMessage a;
    ASSERT_TRUE(a.ParseFromString(bytes({0x10, 0x02, 0x18, 0x05, 0x8a, 0x01, 0x00})));
    EXPECT_EQ(a.expectedimagecount(), 2u);
    EXPECT_EQ(a.expectedvideocount(), 5u);
    EXPECT_TRUE(a.has_contextinfo());
  }
  {
    SCOPED_TRACE("PollResultSnapshotMessage: name 1, contextInfo 3");
    wa::proto::PollResultSnapshotMessage p;
    ASSERT_TRUE(p.ParseFromString(bytes({0x0a, 0x01, 'S', 0x1a, 0x00})));
    EXPECT_EQ(p.name(), "S");
    EXPECT_TRUE(p.has_contextinfo());
  }
  {
    SCOPED_TRACE("Conversation: id 1, displayName 38");
    wa::proto::Conversation c;
    ASSERT_TRUE(c.ParseFromString(bytes({0x0a, 0x01, 'x', 0xb2, 0x02, 0x01, 'D'})));
    EXPECT_EQ(c.id(), "x");
    EXPECT_EQ(c.displayname(), "D");
  }
  {
    SCOPED_TRACE("HistorySyncNotification: directPath 5, encHandle 14");
    wa::proto::HistorySyncNotification n;
    ASSERT_TRUE(n.ParseFromString(bytes({0x2a, 0x01, 'p', 0x72, 0x01, 'H'})));
    EXPECT_EQ(n.directpath(), "p");
    EXPECT_EQ(n.enchandle(), "H");
  }
}

}  // namespace
}  // namespace pel::listener
