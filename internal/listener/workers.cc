// Starting the listener's long-running tasks.

#include "internal/listener/workers.h"

namespace pel::listener {

void startWorkers(Listener::Impl& m) {
  spawn(m, [&m] { supervise(m); });
  spawn(m, [&m] { historyWorker(m); });
  spawn(m, [&m] { mediaWorker(m); });
  spawn(m, [&m] { backfillWorker(m); });
  spawn(m, [&m] { undecryptableWorker(m); });
}

}  // namespace pel::listener
