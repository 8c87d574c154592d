#include "devcloud.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "admin_routes.h"
#include "context.h"
#include "control_routes.h"
#include "faults.h"
#include "raw_header_relay.h"
#include "s3_routes.h"
#include "storage_routes.h"
#include "store.h"
#include "stripe_routes.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

// Calls journalled for the control API's /requests: the admin server's and Stripe's.
bool is_journalled_path(const std::string& path) {
  return path.rfind("/api/lumarest/", 0) == 0 || path.rfind("/admin/api/ingest/", 0) == 0 ||
         path.rfind("/v1/", 0) == 0;
}

std::string make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "lumarest-devcloud-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary data folder");
  return tmpl;
}

}  // namespace

struct DevCloud::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {
    if (opts.data_dir.empty()) {
      owned_dir = make_temp_dir();
      opts.data_dir = owned_dir;
    }
    store = std::make_unique<Store>(opts.data_dir);
    ctx = std::make_unique<Context>(*store, opts);
    storage = std::make_unique<StorageRoutes>(*ctx);
    admin = std::make_unique<AdminRoutes>(*ctx);
    s3 = std::make_unique<S3Routes>(*ctx);
    stripe = std::make_unique<StripeRoutes>(*ctx);
    if (store->fresh()) stripe->seed_defaults();
    control = std::make_unique<ControlRoutes>(*ctx, faults, *storage, *admin, *stripe);
  }

  ~Impl() {
    server.reset();
    control.reset();
    stripe.reset();
    s3.reset();
    admin.reset();
    storage.reset();
    ctx.reset();
    store.reset();
    if (!owned_dir.empty()) {
      std::error_code ec;
      fs::remove_all(owned_dir, ec);
    }
  }

  // Faults apply to everything but the control API, before any body is read.
  httplib::Server::HandlerResponse apply_faults(const httplib::Request& req,
                                                httplib::Response& res) {
    if (req.path.rfind("/__devcloud/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    auto rule = faults.take(req.method, req.path);
    if (!rule) return httplib::Server::HandlerResponse::Unhandled;
    if (rule->delay_ms > 0 && !ctx->sleep_unless_stopping(rule->delay_ms)) {
      res.status = 503;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (rule->drop) {
      drop_connection(req.local_port, req.remote_port);
      res.status = 500;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (rule->status == 0) return httplib::Server::HandlerResponse::Unhandled;
    res.status = rule->status;
    for (auto it = rule->headers.begin(); it != rule->headers.end(); ++it) {
      res.set_header(it.key(), it.value().get<std::string>());
    }
    // The request body is still unread, so this connection cannot carry another request.
    res.set_header("Connection", "close");
    if (req.method != "HEAD") res.set_content(rule->body, rule->content_type);
    return httplib::Server::HandlerResponse::Handled;
  }

  void record(const httplib::Request& req, const httplib::Response& res) {
    if (is_journalled_path(req.path)) {
      json params = json::object();
      for (const auto& [k, v] : req.params) params[k] = v;
      json body = nullptr;
      if (!req.body.empty()) {
        auto parsed = parse_json(req.body);
        body = parsed ? *parsed : json(req.body);
      }
      json headers = json::object();
      for (const char* h : {"Content-Type", "Accept", "X-LR-Signature", "Stripe-Version"}) {
        if (req.has_header(h)) headers[h] = req.get_header_value(h);
      }
      // Only whether a bearer key came, never its value.
      headers["has_authorization"] = req.has_header("Authorization");
      ctx->store.journal("request", {{"method", req.method},
                                     {"path", req.path},
                                     {"query", params},
                                     {"headers", headers},
                                     {"body", body},
                                     {"status", res.status},
                                     {"at", now_millis()}});
    }
    if (opts.log_requests) {
      // Path only: queries may carry an Authorization parameter.
      std::printf("[devcloud] %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
      std::fflush(stdout);
    }
  }

  Options opts;
  std::string owned_dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Context> ctx;
  FaultInjector faults;
  std::unique_ptr<StorageRoutes> storage;
  std::unique_ptr<AdminRoutes> admin;
  std::unique_ptr<S3Routes> s3;
  std::unique_ptr<StripeRoutes> stripe;
  std::unique_ptr<ControlRoutes> control;
  std::unique_ptr<httplib::Server> server;
  RawHeaderRelay relay;  // owns the public port; httplib listens on a private one
  std::thread thread;
  int port = 0;
};

DevCloud::DevCloud(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

DevCloud::~DevCloud() { stop(); }

void DevCloud::start() {
  Impl& im = *impl_;
  if (im.server) return;
  if (im.opts.host != "127.0.0.1" && im.opts.host != "localhost") {
    throw std::runtime_error("devcloud listens on loopback only, not " + im.opts.host);
  }
  im.ctx->set_stopping(false);
  im.server = std::make_unique<httplib::Server>();
  httplib::Server& svr = *im.server;
  svr.set_pre_routing_handler([&im](const httplib::Request& req, httplib::Response& res) {
    return im.apply_faults(req, res);
  });
  // Recorded before the answer is written (a logger runs after it), so a client that reads
  // the journal right after its answer always finds its request there.
  svr.set_post_routing_handler(
      [&im](const httplib::Request& req, httplib::Response& res) { im.record(req, res); });
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "[devcloud] unexpected error in %s %s: %s\n", req.method.c_str(),
                     req.path.c_str(), what.c_str());
        send_b2_error(res, 500, "internal_error", what);
      });
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || req.method == "HEAD" || res.status != 404) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        send_b2_error(res, 404, "not_found", "No such endpoint: " + req.path);
        return httplib::Server::HandlerResponse::Handled;
      }));
  mount(svr, im.admin->routes());
  mount(svr, im.storage->routes());
  mount(svr, im.control->routes());
  mount(svr, im.stripe->routes());
  mount(svr, im.s3->routes());  // catch-all patterns last

  // An answer leaves as a header write and a body write. With Nagle's rule the body waits
  // for the relay's delayed ACK of the headers, 40 ms on every reused connection, which made
  // clients that keep their connection alive look slow. Accepted sockets inherit the flag.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  const int inner_port = svr.bind_to_any_port("127.0.0.1");
  if (inner_port <= 0) {
    im.server.reset();
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  const std::string host = im.opts.host == "localhost" ? "127.0.0.1" : im.opts.host;
  try {
    im.port = im.relay.start(host, im.opts.port, inner_port);
  } catch (...) {
    im.server.reset();
    throw;
  }
  im.ctx->set_base_url(base_url());
  // Both sockets already listen; the thread only runs httplib's accept loop.
  im.thread = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevCloud::stop() {
  Impl& im = *impl_;
  if (!im.server) return;
  // Order: wake injected delays so handlers can finish; close the public port and every
  // relayed connection; then stop the server, whose handlers no longer have clients.
  im.ctx->set_stopping(true);
  im.relay.stop();
  im.server->stop();
  if (im.thread.joinable()) im.thread.join();
  im.server.reset();
}

int DevCloud::port() const { return impl_->port; }

std::string DevCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace devcloud
