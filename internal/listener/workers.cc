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

std::vector<PeriodicQuery> periodicQueries() {
  return {{"history notifications", historyJobsSQL(HistoryKind::Notifications)},
          {"history blobs", historyJobsSQL(HistoryKind::Blobs)},
          {"bring-in", bringInSQL()},
          {"media jobs", mediaJobsSQL()},
          {"next history chat", nextHistoryChatSQL()},
          {"history anchor", historyAnchorSQL()},
          {"undecryptable gaps", dueUndecryptableSQL()}};
}

}  // namespace pel::listener
