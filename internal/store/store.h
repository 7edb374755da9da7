#pragma once
// The archive store: the SQLite archive and its media vault, and the rules by
// which everything is written into them.

#include "internal/store/db.h"
#include "internal/store/raw.h"
#include "internal/store/vault.h"
