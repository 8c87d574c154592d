#include "app.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "config.h"
#include "db.h"
#include "log.h"
#include "outbound.h"
#include "restore_db.h"
#include "service.h"
#include "routes/admin_proxy_routes.h"
#include "routes/api_admin_bridge.h"
#include "routes/api_b2.h"
#include "routes/api_dirs.h"
#include "routes/api_feedback.h"
#include "routes/api_files.h"
#include "routes/api_identity.h"
#include "routes/api_restore.h"
#include "routes/restore_routes.h"
#include "routes/api_queue.h"
#include "routes/api_settings.h"
#include "routes/stripe_routes.h"
#include "routes/system_routes.h"
#include "db_dirs.h"
#include "db_settings.h"
#include "workers/checksum_worker.h"
#include "workers/queue_resume.h"
#include "workers/queue_retry.h"
#include "workers/initial_sync.h"
#include "workers/uploader.h"
#include "workers/verification_worker.h"
#include "workers/watcher.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace lr::app {

api::Router app_router() {
  return {"app", "", {
      {"GET", "/health", api::no_body(),
       [](api::Request&) -> api::Response {
         return json{{"ok", true}, {"db_schema_version", db::get_db_version()}};
       }},
  }};
}

std::vector<api::Router> routers() {
  return {
      app_router(),
      routes::api_b2::router(),
      routes::api_restore::router(),
      routes::api_files::router(),
      routes::api_settings::router(),
      routes::api_feedback::router(),
      routes::api_identity::router(),
      routes::api_admin_bridge::router(),
      routes::stripe_routes::router(),
      routes::restore_routes::router(),
      routes::admin_proxy_routes::router(),
      routes::system_routes::router(),
      routes::api_dirs::router(),
      routes::api_queue::router(),
  };
}

void build_server(httplib::Server& server, int port) {
  api::install_guards(server, port);
  api::configure_connections(server, port);
  // The allowance routes call the service's own routes: on the port it listens on.
  routes::restore_routes::set_loopback_port(port);
  for (const auto& r : routers()) api::mount(server, r);
}

void run_startup_sequence() {
  // The schema must be complete before any component touches it; a failure stops start-up.
  db::init_db();
  db::run_migrations();
  db::ensure_uploaded_schema();
  db::ensure_restore_suppress_schema();

  // The watcher arms every stored folder; a failure stops start-up.
  watcher::start();

  // The daily verification; a failure to start it stops start-up.
  verification_worker::start_verification_scheduler();

  // The checksum worker; the service runs on without it.
  try {
    checksum_worker::checksum_worker().start();
  } catch (const std::exception& e) {
    log_line(std::string("[startup] checksum worker failed: ") + e.what());
  }

  // Queue recovery: due retries first, then rows a stopped run left in flight. No worker
  // holds a row yet, so every in-flight state is safe to release.
  try {
    queue_retry::requeue_due(200);
  } catch (const std::exception&) {
  }
  queue_resume::recover_now();
  queue_resume::release_unowned();

  // Re-arm watches (the watcher ignores folders it already watches).
  try {
    for (const auto& d : db::list_dirs()) watcher::add(d.path, d.recursive);
  } catch (const std::exception& e) {
    log_line(std::string("[watcher] restore failed: ") + e.what());
  }

  // Upload component: the stored verify-size flag, then the workers (after the recovery
  // above, so no worker ever holds a row the recovery releases).
  try {
    std::string v = settings::get_setting("verify_size", "0");
    uploader::set_verify_size(v == "1" || v == "true" || v == "True");
    uploader::start(config::upload_workers());
  } catch (const std::exception& e) {
    log_line(std::string("[startup] uploader failed: ") + e.what());
  }

  // Scans a stopped run left unfinished go on (after the workers' quota read, which decides
  // whether a scan may run at all).
  try {
    initial_sync::resume_unfinished([] { return uploader::stopped_by_quota(); },
                                    [](const std::string& d) { uploader::note_quota_dropped(d); });
  } catch (const std::exception& e) {
    log_line(std::string("[initial-sync] resume failed: ") + e.what());
  }

  // Events the admin server did not accept earlier go out again, from a thread of their own.
  outbound::drainer().start();
}

void run_shutdown_sequence() {
  // The upload workers finish or abandon their current step (each joined for up to 2 s);
  // every other thread ends with the process.
  try {
    uploader::stop();
  } catch (...) {
  }
}

namespace {

std::string exe_dir(const char* argv0) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) p = fs::absolute(argv0, ec);
  return p.parent_path().string();
}

// SIGTERM and SIGINT are taken by one thread with sigwait, so stopping the server never
// happens inside a signal handler. The mask is set before any other thread starts, so
// every thread inherits it.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

}  // namespace

int run_service(const char* argv0) {
  sigset_t stop_signals = block_stop_signals();

  // Components initialise as they load: configuration, the main and restore databases.
  try {
    config::get();
    db::init();
    restore_db::ensure_schema();
  } catch (const std::exception& e) {
    log_error(std::string("[startup] ") + e.what());
    return 1;
  }

  service::set_ca_bundle_env(service::default_ca_bundle(exe_dir(argv0)));

  const int port = config::backend_port();

  service::ParentWatchdog watchdog({.alive = service::process_alive,
                                    .on_gone =
                                        [] {
                                          if (::kill(::getpid(), SIGTERM) != 0) ::_exit(0);
                                        },
                                    .period = std::chrono::milliseconds(3000)});
  if (service::watchdog_enabled()) {
    if (auto listing = service::ps_lister()()) {
      watchdog.start(service::parse_shell_pids(*listing, ::getpid()));
    }
  }

  service::SingleInstanceGuard guard(service::default_lock_path(),
                                     [port] { return service::probe_port(port, 0.2); });
  try {
    if (guard.acquire() == service::GuardOutcome::AnotherInstance) return 0;
  } catch (const std::exception& e) {
    log_error(std::string("[startup] ") + e.what());
    return 1;
  }

  httplib::Server server;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving_done{false};
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop_requested = true;
    // The server may still be starting up; wait until it listens (or gave up) to stop it.
    while (!server.is_running() && !serving_done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.stop();
  });

  int status = 0;
  try {
    run_startup_sequence();
    build_server(server, port);
    if (!server.bind_to_port("127.0.0.1", port)) {
      log_error("[startup] cannot listen on 127.0.0.1:" + std::to_string(port));
      status = 1;
    } else if (!stop_requested) {
      log_line("[startup] serving on http://127.0.0.1:" + std::to_string(port));
      server.listen_after_bind();
    }
  } catch (const std::invalid_argument& e) {
    // A setting that does not parse: the line names it; a trace would say nothing more.
    log_error(std::string("[startup] start-up failed: ") + e.what());
    status = 1;
  } catch (const std::exception& e) {
    log_exception("[startup] start-up failed", e);
    status = 1;
  }
  serving_done = true;

  try {
    run_shutdown_sequence();
  } catch (...) {
  }
  guard.release();
  watchdog.stop();

  if (stop_requested) {
    signal_thread.join();
  } else {
    signal_thread.detach();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads end with the process; none of them may hold up the exit.
  std::_Exit(status);
}

}  // namespace lr::app
