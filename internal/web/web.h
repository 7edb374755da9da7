#pragma once
// The local web server: our own HTTP request and answer with a pattern router,
// the loopback guard and access gate, JSON answers, and the Server's small face.
// The shell makes a Server, fills its fields, and serves its Handler through an
// HttpServer. Behind the face (internal to this module): the services that own
// the server's state (impl.h, one header each), and the handlers as free
// functions declared one header per group (handlers_*.h), listed in the one
// route table (routes.cc).

#include "internal/web/answers.h"
#include "internal/web/downloads.h"
#include "internal/web/guard.h"
#include "internal/web/http/client.h"
#include "internal/web/http/http.h"
#include "internal/web/http/http_server.h"
#include "internal/web/http/router.h"
#include "internal/web/http/serve_content.h"
#include "internal/web/server.h"
#include "internal/web/tables.h"
#include "internal/web/wording.h"
