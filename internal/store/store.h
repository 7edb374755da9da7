#pragma once
// The archive store: the SQLite archive and its media vault, and the rules by
// which everything is written into them.
//
// The API for other modules is the headers included here, each of which may
// also be included alone:
//   db.h           the open archive, its reads and its one Write; the sentinels
//   message.h      UpsertMessage, the one way messages enter (the listener, the
//                  importers, the linker)
//   media_rows.h   a message's media row (the listener)
//   relations.h    edits, revokes, reactions and links between messages
//   conflict.h     ingest conflicts kept instead of overwriting (the listener)
//   raw.h          the raw log and its chain
//   chats.h        chat rows, names and non-message events
//   people.h       identities, names and the owner
//   gaps.h         holes and doubts in the archive
//   keep.h         how each chat is kept ("full" or "latest")
//   hold.h         the files of "latest" chats held, then let go
//   roles.h        what a chat is for (the case engine, the web pages)
//   totals.h       the totals the triggers keep (the web pages' counts)
//   export_link.h  linking an export chat to its real chat
//   reconcile.h    pairing export rows with their live copies (the export import)
//   merge_rows.h   merging a paired export row into its live copy (the linker)
//   synthetic.h    stable identifiers derived from text (the export import)
//   text.h         comparison keys and the entities of a message
//   vault.h        the media vault, with mime.h (extensions for MIME types)
//   media_code.h   barcodes read from inside photos and videos (media)
// testutil/ holds archives for other modules' tests. internal.h (the raw
// journal, the schema and its upgrades) is the module's own: only its .cc
// files and its tests include it.

#include "internal/store/chats.h"
#include "internal/store/conflict.h"
#include "internal/store/db.h"
#include "internal/store/export_link.h"
#include "internal/store/gaps.h"
#include "internal/store/hold.h"
#include "internal/store/keep.h"
#include "internal/store/media_code.h"
#include "internal/store/media_rows.h"
#include "internal/store/merge_rows.h"
#include "internal/store/message.h"
#include "internal/store/mime.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"
#include "internal/store/reconcile.h"
#include "internal/store/relations.h"
#include "internal/store/roles.h"
#include "internal/store/synthetic.h"
#include "internal/store/text.h"
#include "internal/store/totals.h"
#include "internal/store/vault.h"
