#pragma once

#include "internal/store/db.h"
