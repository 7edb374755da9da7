#pragma once
// What the units list and the suggestions keep of the archive: every message
// that names a value.

#include "internal/web/unit_keys.h"

namespace pel::web {

class Units {
 public:
  Units() = default;
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // The kept values and the messages that name them (under their own lock).
  unitKeys& keys() { return keys_; }

 private:
  unitKeys keys_;
};

}  // namespace pel::web
