// What the archive keeps of one WhatsApp message: its kind, text, caption,
// file and quote context, chosen by the first content field present.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "internal/listener/internal.h"

namespace pel::listener {

namespace pb = google::protobuf;
using wa::proto::Message;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The fields every media message shares.
template <typename M>
store::Media mediaOf(const M& x, std::string_view mediaType) {
  store::Media md;
  md.MediaType = std::string(mediaType);
  md.Mime = x.mimetype();
  md.FileSHA256 = x.filesha256();
  md.FileEncSHA = x.fileencsha256();
  md.MediaKey = x.mediakey();
  md.DirectPath = x.directpath();
  md.URL = x.url();
  md.FileLength = static_cast<int64_t>(x.filelength());
  return md;
}

template <typename M>
std::optional<wa::proto::ContextInfo> contextOf(const M& x) {
  if (!x.has_contextinfo()) return std::nullopt;
  return x.contextinfo();
}

std::string pollBody(const wa::proto::PollCreationMessage& p) {
  std::string body = p.name();
  for (const auto& o : p.options()) body += "\n\u2022 " + o.optionname();
  return body;
}

}  // namespace

std::vector<std::string> contentFields(const Message& m) {
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> names;
  for (const auto* f : fields) {
    const std::string& n = f->name();
    if (n == "messageContextInfo" || n == "senderKeyDistributionMessage" ||
        n == "fastRatchetKeySenderKeyDistributionMessage") {
      continue;
    }
    names.push_back(n);
  }
  return names;
}

Content extractContent(const Message* in) {
  Message scratch;
  const Message* m = unwrapFutureProof(in, scratch);
  Content c;
  if (m == nullptr) return c;
  if (m->has_conversation()) {
    c.kind = "text";
    c.body = m->conversation();
  } else if (m->has_extendedtextmessage()) {
    const auto& x = m->extendedtextmessage();
    c.kind = "text";
    c.body = x.text();
    c.context = contextOf(x);
  } else if (m->has_imagemessage()) {
    const auto& x = m->imagemessage();
    c.kind = "image";
    c.caption = x.caption();
    c.media = mediaOf(x, "image");
    c.media->Width = static_cast<int>(x.width());
    c.media->Height = static_cast<int>(x.height());
    c.context = contextOf(x);
  } else if (m->has_videomessage() || m->has_ptvmessage()) {
    // A video note (ptv) is a video whatever its gif flag says.
    const bool ptv = !m->has_videomessage();
    const auto& x = ptv ? m->ptvmessage() : m->videomessage();
    c.kind = !ptv && x.gifplayback() ? "gif" : "video";
    c.caption = x.caption();
    c.media = mediaOf(x, "video");
    c.media->Width = static_cast<int>(x.width());
    c.media->Height = static_cast<int>(x.height());
    c.media->DurationS = x.seconds();
    c.context = contextOf(x);
  } else if (m->has_audiomessage()) {
    const auto& x = m->audiomessage();
    c.kind = x.ptt() ? "ptt" : "audio";
    c.media = mediaOf(x, "audio");
    c.media->DurationS = x.seconds();
    c.media->IsPTT = x.ptt();
    c.context = contextOf(x);
  } else if (m->has_documentmessage()) {
    const auto& x = m->documentmessage();
    c.kind = "document";
    c.caption = x.caption();
    c.media = mediaOf(x, "document");
    if (!base::TrimUnicodeSpace(x.filename()).empty()) {
      c.media->FileName = x.filename();
    } else if (!base::TrimUnicodeSpace(x.title()).empty()) {
      c.media->FileName = x.title();
    }
    c.context = contextOf(x);
  } else if (m->has_stickermessage()) {
    const auto& x = m->stickermessage();
    c.kind = "sticker";
    c.media = mediaOf(x, "image");
    c.media->Width = static_cast<int>(x.width());
    c.media->Height = static_cast<int>(x.height());
    c.context = contextOf(x);
  } else if (m->has_contactmessage()) {
    const auto& x = m->contactmessage();
    c.kind = "contact";
    c.body = trimmed(x.displayname() + "\n" + x.vcard());
    c.context = contextOf(x);
  } else if (m->has_contactsarraymessage()) {
    const auto& x = m->contactsarraymessage();
    c.kind = "contact";
    c.body = x.displayname();
    for (const auto& e : x.contacts()) c.body += "\n" + e.displayname();
    c.context = contextOf(x);
  } else if (m->has_locationmessage()) {
    const auto& x = m->locationmessage();
    c.kind = "location";
    c.body =
        trimmed(fmt::format("{} {}\n{:.6f},{:.6f}", x.name(), x.address(), x.degreeslatitude(), x.degreeslongitude()));
    c.context = contextOf(x);
  } else if (m->has_livelocationmessage()) {
    const auto& x = m->livelocationmessage();
    c.kind = "location";
    c.body =
        trimmed(fmt::format("Live location {}\n{:.6f},{:.6f}", x.caption(), x.degreeslatitude(), x.degreeslongitude()));
    c.context = contextOf(x);
  } else if (m->has_pollcreationmessage() || m->has_pollcreationmessagev2() || m->has_pollcreationmessagev3()) {
    const auto& x = m->has_pollcreationmessage()     ? m->pollcreationmessage()
                    : m->has_pollcreationmessagev2() ? m->pollcreationmessagev2()
                                                     : m->pollcreationmessagev3();
    c.kind = "poll";
    c.body = pollBody(x);
    c.context = contextOf(x);
  } else if (m->has_albummessage()) {
    c.kind = "album";
    c.context = contextOf(m->albummessage());
  } else if (m->has_groupinvitemessage()) {
    const auto& x = m->groupinvitemessage();
    c.kind = "text";
    c.body = "Group invite: " + x.groupname() + "\n" + x.caption();
    c.context = contextOf(x);
  } else if (m->has_eventmessage()) {
    const auto& x = m->eventmessage();
    c.kind = "text";
    c.body = trimmed("Event: " + x.name() + "\n" + x.description());
    c.context = contextOf(x);
  } else if (m->has_buttonsresponsemessage()) {
    const auto& x = m->buttonsresponsemessage();
    c.kind = "text";
    if (x.has_selecteddisplaytext()) c.body = x.selecteddisplaytext();
    c.context = contextOf(x);
  } else if (m->has_listresponsemessage()) {
    const auto& x = m->listresponsemessage();
    c.kind = "text";
    c.body = x.title();
    c.context = contextOf(x);
  } else if (m->has_templatebuttonreplymessage()) {
    const auto& x = m->templatebuttonreplymessage();
    c.kind = "text";
    c.body = x.selecteddisplaytext();
    c.context = contextOf(x);
  } else if (m->has_call()) {
    c.kind = "call";
  } else if (auto fields = contentFields(*m); !fields.empty()) {
    c.kind = "unknown";
    c.body = "[" + fmt::format("{}", fmt::join(fields, ", ")) + "]";
  }
  return c;
}

}  // namespace pel::listener
