#pragma once
// The foundations every module uses: error values, cancellation contexts, the
// clock and random source, UTF-8/hex/JSON helpers, hashing, files and logging.

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/release.h"
#include "internal/base/spawn.h"
#include "internal/base/text.h"
