// Handlers of the route table whose part of the program isn't built yet. Each
// answers 501 {"error":"not built yet"}; when its file lands, its line here goes.

#include "internal/web/answers.h"
#include "internal/web/server.h"
#include "internal/web/wording.h"

#define PEL_NOT_BUILT(name) \
  void Server::name(Response& w, const Request&) { notBuilt(w); }

namespace pel::web {

PEL_NOT_BUILT(apiCases)
PEL_NOT_BUILT(apiCaseSummary)
PEL_NOT_BUILT(exportCases)
PEL_NOT_BUILT(apiStorage)
PEL_NOT_BUILT(apiStorageAction)
PEL_NOT_BUILT(apiProblemReport)

}  // namespace pel::web
