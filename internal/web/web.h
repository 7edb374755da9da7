#pragma once
// The local web server: our own HTTP request and answer with a pattern router,
// the loopback guard and access gate, JSON answers, memos and background jobs,
// the embedded interface, and the route table of every page. The shell makes a
// Server, fills it, and serves its Handler through an HttpServer.

#include "internal/web/answers.h"
#include "internal/web/client.h"
#include "internal/web/downloads.h"
#include "internal/web/guard.h"
#include "internal/web/http.h"
#include "internal/web/http_server.h"
#include "internal/web/router.h"
#include "internal/web/serve_content.h"
#include "internal/web/server.h"
#include "internal/web/tables.h"
#include "internal/web/wording.h"
