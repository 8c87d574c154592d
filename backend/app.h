#pragma once
// The service process: start-up sequence, the routers in their fixed order, serving, and
// the shut-down sequence.
#include <httplib.h>

#include <vector>

#include "api.h"

namespace lr::app {

// The service's own routes (GET /health).
api::Router app_router();

// Every router, in the order they are mounted (the first to declare a method and path
// answers it).
std::vector<api::Router> routers();

// Installs the guards and mounts every router on a server that will listen on `port`.
void build_server(httplib::Server& server, int port);

// Runs the start-up sequence. Throws when a step that must succeed fails.
void run_startup_sequence();

// Runs the shut-down sequence after the server has stopped serving.
void run_shutdown_sequence();

// The whole process: guards, start-up, serving until SIGTERM or SIGINT, shut-down.
// Returns the exit status.
int run_service(const char* argv0);

}  // namespace lr::app
