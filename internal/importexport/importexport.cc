#include "internal/importexport/importexport.h"
