#include "internal/codes/codes.h"
