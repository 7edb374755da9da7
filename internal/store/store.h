#pragma once
// The archive store: the SQLite archive and its media vault, and the rules by
// which everything is written into them.

#include "internal/store/chats.h"
#include "internal/store/db.h"
#include "internal/store/export_link.h"
#include "internal/store/gaps.h"
#include "internal/store/hold.h"
#include "internal/store/keep.h"
#include "internal/store/media_code.h"
#include "internal/store/media_rows.h"
#include "internal/store/merge_rows.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"
#include "internal/store/reconcile.h"
#include "internal/store/relations.h"
#include "internal/store/roles.h"
#include "internal/store/synthetic.h"
#include "internal/store/text.h"
#include "internal/store/totals.h"
#include "internal/store/vault.h"
