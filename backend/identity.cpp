#include "identity.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "api.h"
#include "db.h"
#include "db_settings.h"
#include "text_unicode.h"

namespace fs = std::filesystem;

namespace lr::identity {
namespace {

// Serialises load-merge-write so that two saves never interleave: without it, two merges
// that both loaded the old file would each write it back without the other's keys.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& device_mutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void write_all(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
}

// Writes `data` to the open temporary file, forces it to disk and renames it over target.
// The temporary file is removed on every failure.
void finish_and_rename(int fd, const std::string& tmp, const std::string& data, const std::string& target) {
  try {
    write_all(fd, data, tmp);
    if (::fsync(fd) != 0) fail("cannot flush", tmp);
    if (::close(fd) != 0) {
      fd = -1;
      fail("cannot close", tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot rename onto", target);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename consumed the temporary name; this only matters if it somehow did not.
  ::unlink(tmp.c_str());
}

void write_atomically(const json& obj, Form form) {
  const std::string target = identity_path();
  const fs::path folder = fs::path(target).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());

  // Non-ASCII stays UTF-8 (dump never escapes it); invalid UTF-8 cannot come from parsed JSON.
  const std::string data = form == Form::Compact ? obj.dump() : obj.dump(2);
  if (form == Form::Compact) {
    std::string tmpl = (folder / ".identity.XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) fail("cannot create a temporary file in", folder.string());
    ::fchmod(fd, 0600);
    finish_and_rename(fd, buf.data(), data, target);
  } else {
    std::string tmp = target + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create", tmp);
    finish_and_rename(fd, tmp, data, target);
  }
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string identity_path() { return (fs::path(db::data_dir()) / "identity.json").string(); }

json load() {
  std::ifstream in(identity_path(), std::ios::binary);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

json update(const std::function<void(json&)>& change, Form form) {
  std::lock_guard lk(write_mutex());
  json obj = load();
  change(obj);
  write_atomically(obj, form);
  return obj;
}

json merge(const json& body) {
  return update(
      [&](json& obj) {
        for (const auto& [k, v] : body.items()) {
          if (!v.is_null()) obj[k] = v;
        }
      },
      Form::Indented);
}

std::optional<std::string> numeric_user_id_of(const json& identity) {
  if (!identity.is_object()) return std::nullopt;
  auto it = identity.find("user_id");
  if (it == identity.end()) return std::nullopt;
  std::string s;
  if (it->is_string()) {
    s = it->get<std::string>();
  } else if (it->is_number_integer()) {
    s = it->dump();
  } else {
    // null, booleans, fractions, arrays and objects never spell a plain digit string.
    return std::nullopt;
  }
  s = text::trim_unicode(s);
  if (s.rfind("user_", 0) == 0) s = text::trim_unicode(s.substr(5));
  if (!all_digits(s)) return std::nullopt;
  return s;
}

std::optional<std::string> try_numeric_user_id() { return numeric_user_id_of(load()); }

std::string numeric_user_id() {
  auto id = try_numeric_user_id();
  if (!id) throw api::HttpError(401, kNoNumericUserId);
  return *id;
}

std::string email() {
  json obj = load();
  auto it = obj.find("email");
  if (it == obj.end() || !it->is_string()) return "";
  return text::trim_unicode(it->get<std::string>());
}

bool is_uuid(std::string_view raw) {
  std::string s = text::trim_unicode(raw);
  for (const char* prefix : {"urn:", "uuid:"}) {
    if (s.rfind(prefix, 0) == 0) s = s.substr(std::strlen(prefix));
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  size_t digits = 0;
  for (unsigned char c : s) {
    if (c == '-') continue;
    if (!std::isxdigit(c)) return false;
    ++digits;
  }
  return digits == 32;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a device id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string device_id() {
  // One caller at a time, so two first calls cannot each store and answer a different id.
  std::lock_guard lk(device_mutex());
  std::string stored = settings::get_setting("device_id", "");
  if (is_uuid(stored)) return text::trim_unicode(stored);
  std::string id = new_uuid_v4();
  settings::set_setting("device_id", id);
  return id;
}

}  // namespace lr::identity
