/*
 * Reads and updates the stored user identity. When a save marks the user registered and an email
 * is known, it also queues a registration notice for the admin server. Saves go through
 * identity::update with a callback that merges the non-null body fields and refuses a result with
 * neither email nor user_id. The notice is then built from the body and the saved record and
 * handed to one background Notifier, so the answer does not wait for the network.
 */
#include "api_identity.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "admin_client.h"
#include "identity.h"
#include "log.h"
#include "text_unicode.h"

using nlohmann::json;

namespace lr::routes::api_identity {
namespace {

// Sends registration notices ({email, name}) to the admin server's "/public/register" one
// after another on a thread of its own, so a save never waits for the network.
class Notifier {
 public:
  // Sets stop_ and joins the worker. Notices still pending at that point are not sent, because the
  // loop returns as soon as it sees stop_.
  ~Notifier() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void post(json notice) {
    std::lock_guard lk(mu_);
    pending_.push_back(std::move(notice));
    // The thread starts on the first post only, so a process that never saves a registration never
    // creates it.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      json notice = std::move(pending_.front());
      pending_.pop_front();
      // The lock is released during the network call, so post can keep queueing while a notice is
      // being sent.
      lk.unlock();
      send(notice);
      lk.lock();
    }
  }
  // Each notice has a 10 s limit. Transport and status failures are only logged, and the notice is
  // not retried.
  static void send(const json& notice) {
    admin::Reply r = admin::perform(
        {.method = "POST", .url = admin::public_url("/public/register"), .body = notice.dump(), .timeout_s = 10.0});
    if (r.transport_error) {
      log_line("[identity] admin notify failed: " + r.failure());
    } else if (!r.ok()) {
      log_line("[identity] admin notify failed: HTTPStatusError: HTTP " + std::to_string(r.status));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> pending_;
  bool stop_ = false;
  std::thread thread_;
};

Notifier& notifier() {
  static Notifier n;
  return n;
}

bool non_empty(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

json stored_or(const json& obj, const char* key, json dflt) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return dflt;
  return *it;
}

api::Response get_me(api::Request&) {
  json id = identity::load();
  // user_id falls back to user_dev when it is missing, null or an empty string; the other fields
  // fall back only when missing or null.
  json user_id = stored_or(id, "user_id", "user_dev");
  if (!non_empty(user_id)) user_id = "user_dev";
  return json{{"ok", true},
              {"user_id", user_id},
              {"email", stored_or(id, "email", "")},
              {"name", stored_or(id, "name", "")},
              {"phone", stored_or(id, "phone", "")},
              {"registered", stored_or(id, "registered", false)},
              {"source", identity::identity_path()}};
}

// Length limits in characters; a longer value is refused like any other shape error.
void check_lengths(const json& body) {
  json problems = json::array();
  // Lengths count characters, not bytes, so a name of 255 two-byte letters still passes the 255
  // limit.
  for (auto [key, max] : {std::pair{"email", 255}, std::pair{"name", 255}, std::pair{"phone", 64}}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) continue;
    if (text::char_count(it->get<std::string>()) > static_cast<size_t>(max)) {
      problems.push_back({{"type", "string_too_long"},
                          {"loc", {"body", key}},
                          {"msg", "String should have at most " + std::to_string(max) + " characters"}});
    }
  }
  auto uid = body.find("user_id");
  // user_id has type Any in the schema, so its allowed types, string or integer, are checked here.
  // All problems are gathered into one 422 answer.
  if (uid != body.end() && !uid->is_null() && !uid->is_string() && !uid->is_number_integer()) {
    problems.push_back({{"type", "int_type"}, {"loc", {"body", "user_id"}}, {"msg", "Input should be a valid integer or string"}});
  }
  if (!problems.empty()) throw api::HttpError(422, problems);
}

api::Response post_me(api::Request& r) {
  const json& b = r.body;
  check_lengths(b);
  auto field = [&](const char* k) { return b.contains(k) ? b[k] : json(); };
  log_line("[identity] /v2/user/me body = " +
           json{{"user_id", field("user_id")}, {"email", field("email")}, {"name", field("name")},
                {"phone", field("phone")}, {"registered", field("registered")}}
               .dump());

  // A body that sets only registered may save even when the record has no email or user_id yet.
  const bool registered_only = !field("registered").is_null() && field("user_id").is_null() &&
                               field("email").is_null() && field("name").is_null() && field("phone").is_null();
  json saved = identity::update(
      [&](json& obj) {
        for (const char* k : {"user_id", "email", "name", "phone"}) {
          // A null or absent field leaves the stored value as it is, so no field can be cleared
          // through this route.
          if (!field(k).is_null()) obj[k] = field(k);
        }
        if (!field("registered").is_null()) obj["registered"] = field("registered").get<bool>();
        bool has_email = obj.contains("email") && non_empty(obj["email"]);
        bool has_user = obj.contains("user_id") && non_empty(obj["user_id"]);
        // The check runs on the merged record, so an email saved earlier satisfies it for a body
        // that changes only the name.
        if (!has_email && !has_user && !registered_only) {
          throw api::HttpError(400, "provide at least email or user_id");
        }
      },
      identity::Form::Compact);
  const std::string path = identity::identity_path();
  log_line("[identity] /v2/user/me saved = " + saved.dump() + " -> " + path);

  // Example: a body of {"registered": true} with a saved email of " A@x " sends a notice with
  // email "A@x". The body's own email takes precedence when it is a string that is non-blank after
  // trimming.
  bool registered = field("registered") == true || saved.value("registered", json()) == true;
  std::string email;
  if (field("email").is_string()) email = text::trim_unicode(field("email").get<std::string>());
  if (email.empty() && saved.contains("email") && saved["email"].is_string()) {
    email = text::trim_unicode(saved["email"].get<std::string>());
  }
  if (registered && !email.empty()) {
    try {
      json notice = {{"email", email}};
      if (saved.contains("name") && saved["name"].is_string() && !saved["name"].get<std::string>().empty()) {
        notice["name"] = saved["name"];
      }
      // The catch covers only building and queueing the notice; the sending happens later, on the
      // Notifier thread.
      notifier().post(std::move(notice));
    } catch (const std::exception& e) {
      log_line("[identity] admin notify setup failed: " + exception_type_name(e) + ": " + e.what());
    }
  }
  return json{{"ok", true}, {"saved", saved}, {"path", path}};
}

}  // namespace

api::Router router() {
  using api::Field;
  using api::Type;
  return {"api_identity", "", {
      {"GET",  "/v2/user/me", api::no_body(), get_me},
      {"POST", "/v2/user/me", api::object_body({
           {.name = "user_id", .type = Type::Any, .nullable = true},
           {.name = "email", .type = Type::String, .nullable = true},
           {.name = "name", .type = Type::String, .nullable = true},
           {.name = "phone", .type = Type::String, .nullable = true},
           {.name = "registered", .type = Type::Bool, .nullable = true},
       }), post_me},
  }};
}

}  // namespace lr::routes::api_identity
