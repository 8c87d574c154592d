// Signing up as a new user would: the real backend binary on a new HOME, every call through
// its relays, against a devcloud standing in for the admin server and Stripe.
#include <gtest/gtest.h>

#include <set>

#include "account_support.h"
#include "service_fixture.h"

using nlohmann::json;

namespace lrtest {
namespace {

class SignUpTest : public ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    cloud_ = std::make_unique<devcloud::DevCloud>(devcloud::Options{});
    cloud_->start();
    env_["LR_ADMIN_BASE_URL"] = cloud_->base_url();
    env_["STRIPE_SECRET_KEY"] = "sk_test_devcloud";
    env_["STRIPE_WEBHOOK_SECRET"] = "whsec_signup_test";
    env_["STRIPE_PRICE_MAP"] = R"({"price_basic_mth":"basic-mth","price_pro_mth":"pro-mth"})";
    env_["LR_STRIPE_API_BASE"] = cloud_->base_url();
    env_["ADMIN_API_KEY"] = "adm-key-signup-test";
  }
  void TearDown() override { cloud_->stop(); }

  Reply call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return http_call(port_, method, path, body.is_null() ? "" : body.dump());
  }
  json ok(const std::string& method, const std::string& path, const json& body = nullptr) {
    Reply r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.json_body();
  }

  std::unique_ptr<devcloud::DevCloud> cloud_;
};

TEST_F(SignUpTest, NewUserSignsUpPaysRegistersADeviceAndReadsTheAccount) {
  auto backend = start_serving();
  const std::string email = "new.user@example.com";
  const std::string q = "?email=new.user%40example.com";

  // Plans, from Stripe since a key is configured.
  json plans = ok("GET", "/v2/admin/plans");
  ASSERT_EQ(plans.size(), 3u) << plans.dump();
  EXPECT_EQ(plans[0]["stripe_price_id"], "price_basic_mth");
  EXPECT_EQ(plans[0]["name"], "Basic (Monthly)");

  // Register with a price: the admin server answers a checkout page.
  json checkout = ok("POST", "/v2/admin/checkout",
                     {{"email", email}, {"name", "New User"}, {"price_id", "price_basic_mth"},
                      {"success_path", "/welcome"}, {"cancel_path", "/plans"}});
  ASSERT_TRUE(checkout.contains("checkout_url")) << checkout.dump();
  json status = ok("GET", "/v2/admin/subscription/status" + q + "&price_id=price_basic_mth");
  EXPECT_EQ(status["active"], false) << status.dump();

  // The browser opens the checkout page; the subscription becomes active.
  std::string url = checkout["checkout_url"];
  httplib::Client browser("127.0.0.1", cloud_->port());
  auto page = browser.Get(url.substr(url.find('/', std::string("http://").size())));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  status = ok("GET", "/v2/admin/subscription/status" + q + "&price_id=price_basic_mth");
  EXPECT_EQ(status["active"], true) << status.dump();
  EXPECT_EQ(ok("GET", "/v2/public/subscription/status" + q)["plan_code"], "basic-mth");

  // A password, then sign-in.
  ok("POST", "/v2/public/users/set_password", {{"email", email}, {"password", "s3cret pass"}});
  EXPECT_EQ(call("POST", "/v2/public/users/login", json{{"email", email}, {"password", "wrong"}}).status, 401);
  json login = ok("POST", "/v2/public/users/login", {{"email", email}, {"password", "s3cret pass"}});
  ASSERT_TRUE(login["user_id"].is_number_integer()) << login.dump();

  // The interface stores the identity.
  json saved = ok("POST", "/v2/user/me",
                  {{"user_id", "user_" + std::to_string(login["user_id"].get<int>())}, {"email", email},
                   {"name", "New User"}, {"registered", true}});
  EXPECT_EQ(saved["path"], (home_.path() / ".lumarest" / "identity.json").string());
  json me = ok("GET", "/v2/user/me");
  EXPECT_EQ(me["email"], email);
  EXPECT_EQ(me["registered"], true);

  // This computer as a device: register, list, revoke.
  std::string device = ok("GET", "/v2/device/id")["device_id"];
  EXPECT_EQ(ok("GET", "/v2/device/id")["device_id"], device);
  ok("POST", "/v2/public/devices/register", {{"email", email}, {"device_id", device}, {"user_id", login["user_id"]}});
  json devices = ok("GET", "/v2/public/devices" + q)["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["device_id"], device);
  EXPECT_EQ(devices[0]["active"], true);
  ok("POST", "/v2/public/devices/revoke", {{"email", email}, {"device_id", device}});
  devices = ok("GET", "/v2/public/devices" + q)["devices"];
  bool still_active = false;
  for (const auto& d : devices) still_active |= d["device_id"] == device && d["active"] == true;
  EXPECT_FALSE(still_active) << devices.dump();

  // Usage and the subscription's detail.
  json usage = ok("GET", "/v2/public/usage/month" + q);
  EXPECT_EQ(usage["bytes_restored"], 0);
  json detail = ok("GET", "/v2/public/subscription/detail" + q);
  EXPECT_EQ(detail["subscription"]["plan_code"], "basic-mth");
  EXPECT_EQ(detail["subscription"]["status"], "active");
  json last = ok("GET", "/v2/admin/last-price" + q);
  EXPECT_EQ(last["price_id"], "price_basic_mth");

  // The registration notice reached the admin server, and the log names no secret.
  ASSERT_TRUE(wait_for([&] {
    json reqs = json::parse(http_call(cloud_->port(), "GET", "/__devcloud/requests?path=/api/lumarest/public/register").body,
                            nullptr, false);
    return reqs.is_object() && reqs["requests"].size() >= 2;
  }));
  // The bridge relays carry the admin API key from the environment as their bearer token.
  json reg = json::parse(
      http_call(cloud_->port(), "GET", "/__devcloud/requests?path=/api/lumarest/public/devices/register").body, nullptr,
      false);
  ASSERT_TRUE(reg.is_object() && !reg["requests"].empty()) << reg.dump();
  EXPECT_EQ(reg["requests"][0]["headers"]["has_authorization"], true) << reg.dump();
  backend->signal(SIGTERM);
  EXPECT_EQ(backend->wait_exit(std::chrono::seconds(10)), 0);
  std::string out = backend->out() + backend->err();
  EXPECT_EQ(out.find("adm-key-signup-test"), std::string::npos) << out;
  EXPECT_NE(out.find("[identity] /v2/user/me saved = "), std::string::npos) << out;
  EXPECT_EQ(out.find("sk_test_devcloud"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret pass"), std::string::npos) << out;
}

// Extensions and the restore policy typed in any script: Unicode white space trimmed, Unicode
// letters lower-cased, the 16-character limit counted in characters; files whose extension
// is written in upper-case non-ASCII letters are backed up.
TEST_F(ServiceProcessTest, ExtensionsAndRestorePolicyFollowUnicodeRules) {
  auto backend = start_serving();
  const fs::path photos = home_.path() / "photos";
  for (const char* name : {"X.\xC3\x91" "EF", "y.\xC3\xB1" "ef", "a.jpg", "b.txt"}) write_file(photos / name, "raw");
  auto post = [&](const std::string& path, const json& body) { return http_call(port_, "POST", path, body.dump()); };

  ASSERT_EQ(post("/settings/filetypes", json::array({".jpg"})).status, 200);
  std::string e16 = ".", e17 = ".";
  for (int i = 0; i < 15; ++i) e16 += "\xC3\xA9";  // é: 16 characters with the dot, 31 bytes
  for (int i = 0; i < 16; ++i) e17 += "\xC3\xA9";
  Reply r = post("/settings/filetypes", json::array({".jpg", " .\xC3\x91" "EF\xC2\xA0", "\xC2\xA0.PNG\xE2\x80\x83", e16, e17}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["exts"], json::array({".jpg", ".\xC3\xB1" "ef", ".png", e16}));
  EXPECT_EQ(http_call(port_, "GET", "/settings/filetypes").json_body()["exts"], r.json_body()["exts"]);

  // Adding the folder queues the files of every listed extension, whatever their case.
  ASSERT_EQ(post("/dirs", json{{"path", photos.string()}}).status, 200);
  auto queued = [&] {
    std::set<std::string> names;
    try {
      auto c = lr::db::Connection::open(main_db().string(), 5000);
      auto st = c->prepare_uncached("SELECT path FROM queue");
      while (st.step()) names.insert(fs::path(st.col_text(0)).filename().string());
    } catch (const std::exception&) {
    }
    return names;
  };
  std::set<std::string> want = {"X.\xC3\x91" "EF", "y.\xC3\xB1" "ef", "a.jpg"};
  EXPECT_TRUE(wait_for([&] { return queued() == want; })) << queued().size();

  struct Case {
    std::string sent, stored;
  };
  const Case cases[] = {
      {"\xC2\xA0\xC3\x9C" "BERSCHREIBEN\xE2\x80\x83", "\xC3\xBC" "berschreiben"},  // NBSP ÜBERSCHREIBEN EM SPACE
      {" Overwrite ", "overwrite"},
      {"\xE3\x80\x80", "unique"},  // only an ideographic space
  };
  for (const auto& c : cases) {
    r = post("/settings/restore_conflict", json{{"policy", c.sent}});
    EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"policy", c.stored}})) << c.sent;
    EXPECT_EQ(http_call(port_, "GET", "/settings/restore_conflict").json_body()["policy"], c.stored);
  }
}

}  // namespace
}  // namespace lrtest
