#include "restore_catalog.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "config.h"
#include "db.h"
#include "settable_clock.h"
#include "text.h"

namespace lr::restore_catalog {
namespace {

std::mutex g_mu;  // guards the client seam and the refresh memory
http::Client* g_client = nullptr;
SettableClock g_clock;
std::unordered_map<std::string, double> g_last_refresh;

double now_s() { return g_clock.now(); }

// Upper bound for "begins with prefix" on text compared as bytes: the prefix with its last
// byte raised by one (prefixes here end in "/", whose successor is "0").
std::string prefix_end(std::string p) {
  p.back() = static_cast<char>(p.back() + 1);
  return p;
}

const json* row_list(const json& answer) {
  if (answer.is_object()) {
    if (answer.contains("items") && answer["items"].is_array()) return &answer["items"];
    if (answer.contains("rows") && answer["rows"].is_array()) return &answer["rows"];
    return nullptr;
  }
  return answer.is_array() ? &answer : nullptr;
}

std::string row_rel_path(const json& row) {
  for (const char* k : {"rel_path", "rel", "path", "name"}) {
    auto it = row.find(k);
    if (it == row.end() || !it->is_string()) continue;
    std::string v = text::trim(it->get<std::string>());
    if (!v.empty()) return v;
  }
  return "";
}

int64_t row_size(const json& row) {
  const json* v = nullptr;
  if (auto it = row.find("size_bytes"); it != row.end() && !it->is_null()) {
    v = &*it;
  } else if (auto it2 = row.find("size"); it2 != row.end()) {
    v = &*it2;
  }
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return 0;
}

// One page: GET the list; throws the refresh failure.
json fetch_page(const std::string& uid, int64_t offset) {
  http::Request req;
  req.url = config::admin_public_base() + "/public/files/list?user_id=" + uid +
            "&limit=" + std::to_string(kPageSize);
  if (offset > 0) req.url += "&offset=" + std::to_string(offset);
  req.headers = {{"Accept", "application/json"}};
  req.timeout_s = 30;
  http::Response r = client().perform(req);
  if (r.transport_error) throw std::runtime_error("cloud list failed: " + r.error);
  if (r.status != 200) {
    throw std::runtime_error("cloud list failed: " + std::to_string(r.status) + " " + r.body);
  }
  json answer = json::parse(r.body, nullptr, false);
  if (answer.is_discarded()) throw std::runtime_error("cloud list failed: 200 " + r.body.substr(0, 400));
  return answer;
}

// ---- tree ----
struct Folder {
  std::string name;
  std::string path;  // from the catalogue root, "" for the root
  int64_t files = 0;
  int64_t bytes = 0;
  std::map<std::string, std::unique_ptr<Folder>> children;  // byte order = code-point order
};

// Appends s as a JSON string, as nlohmann's dump writes it (UTF-8 kept, invalid bytes
// replaced). Plain ASCII, by far the common case for file names, is escaped here directly:
// on a large account the answer is a few hundred thousand such strings.
void append_quoted(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of characters that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string json_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// A folder node with its whole subtree: `dirs` and `items` carry the same children, so each
// child's text is made once and written twice.
void write_folder(std::string& out, const Folder& f, const std::string& account) {
  std::string kids = "[";
  bool first = true;
  for (const auto& [_, child] : f.children) {
    if (!first) kids += ',';
    first = false;
    write_folder(kids, *child, account);
  }
  kids += ']';
  out += "{\"name\":";
  out += json_text(f.path.empty() ? account : f.name);
  out += ",\"path\":";
  out += json_text(f.path.empty() ? account : account + "/" + f.path);
  out += ",\"files\":" + std::to_string(f.files);
  out += ",\"bytes\":" + std::to_string(f.bytes);
  out += ",\"dirs\":" + kids;
  out += ",\"items\":" + kids;
  out += ",\"is_dir\":true}";
}

// A tree reads every row of the account through a fresh connection, whose page cache
// starts empty: reading the file through a memory map instead of copying each page in
// halves the time of a large tree. Failure only costs that speed.
void read_mapped(db::Connection& conn) {
  try {
    conn.exec("PRAGMA mmap_size=268435456");
  } catch (const std::exception&) {
  }
}

std::string strip_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string normalize_user_id(const std::string& id) {
  std::string s = text::trim(id);
  if (s.rfind("user_", 0) == 0) s = s.substr(5);
  return s;
}

void set_client(http::Client* c) {
  std::lock_guard lk(g_mu);
  g_client = c;
}

http::Client& client() {
  std::lock_guard lk(g_mu);
  return g_client ? *g_client : http::default_client();
}

void set_clock(std::function<double()> now) { g_clock.set(std::move(now)); }

void forget_refreshes() {
  std::lock_guard lk(g_mu);
  g_last_refresh.clear();
}

void refresh(const std::string& user_id, bool force) {
  const std::string uid = normalize_user_id(user_id);
  const double started = now_s();
  if (!force) {
    std::lock_guard lk(g_mu);
    auto it = g_last_refresh.find(uid);
    if (it != g_last_refresh.end() && started - it->second < kRefreshMemorySeconds) return;
  }
  // The admin server wants the id as an integer; anything else cannot name an account.
  if (uid.empty() || !std::all_of(uid.begin(), uid.end(), [](unsigned char c) { return std::isdigit(c); })) {
    throw std::runtime_error("cloud list failed: invalid user id '" + uid + "'");
  }

  db::ensure_uploaded_schema();
  auto conn = db::open_separate();
  std::unordered_set<std::string> seen;
  // A server that ignores `offset` answers the first page again: no new row ends the loop.
  // The page bound only guards against a server that never stops inventing rows.
  for (int64_t page = 0, offset = 0; page < 10000; ++page) {
    json answer = fetch_page(uid, offset);
    const json* rows = row_list(answer);
    const size_t count = rows ? rows->size() : 0;
    size_t fresh = 0;
    conn->exec("BEGIN");
    try {
      auto up = conn->prepare(
          "INSERT INTO uploaded_files (user_id, rel_path, size) VALUES (?, ?, ?)"
          " ON CONFLICT(user_id, rel_path) DO UPDATE SET size = excluded.size"
          " WHERE size IS NOT excluded.size");
      for (size_t i = 0; i < count; ++i) {
        const json& row = (*rows)[i];
        if (!row.is_object()) continue;
        std::string rel = row_rel_path(row);
        if (rel.empty()) continue;
        up.bind_all(uid, rel, row_size(row)).run();
        up.reset();
        if (seen.insert(std::move(rel)).second) ++fresh;
      }
      conn->exec("COMMIT");
    } catch (...) {
      try {
        conn->exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    if (count < static_cast<size_t>(kPageSize) || fresh == 0) break;
    offset += static_cast<int64_t>(count);
  }
  std::lock_guard lk(g_mu);
  g_last_refresh[uid] = started;
}

std::string tree(const std::string& uid, const std::string& prefix_in) {
  refresh(uid);
  const std::string account = "user_" + uid;
  std::string p = prefix_in;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  const std::string echoed = p;
  if (p == account) {
    p.clear();
  } else if (p.rfind(account + "/", 0) == 0) {
    p = p.substr(account.size() + 1);
  }
  const std::string folder_of_p = strip_trailing_slash(p);

  auto conn = db::open_separate();
  read_mapped(*conn);
  auto st = folder_of_p.empty()
                ? conn->prepare_uncached(
                      "SELECT rel_path, COALESCE(size, 0) FROM uploaded_files WHERE user_id = ?1"
                      " ORDER BY rel_path")
                : conn->prepare_uncached(
                      "SELECT rel_path, COALESCE(size, 0) FROM uploaded_files WHERE user_id = ?1"
                      " AND (rel_path = ?2 OR (rel_path >= ?3 AND rel_path < ?4)) ORDER BY rel_path");
  st.bind(1, uid);
  if (!folder_of_p.empty()) {
    st.bind(2, folder_of_p);
    st.bind(3, folder_of_p + "/");
    st.bind(4, prefix_end(folder_of_p + "/"));
  }

  Folder root;
  std::unordered_map<std::string, Folder*> by_path{{"", &root}};
  // The answer is written as the rows are read, the flat file list first: on a large
  // account it is nearly all of the answer, and is then never copied.
  std::string out = "{\"ok\":true,\"status\":\"ok\",\"user_id\":" + json_text(account) +
                    ",\"prefix\":" + json_text(echoed) + ",\"files\":[";
  out.reserve(1 << 16);
  std::string& files_json = out;
  struct Direct {
    std::string name, lower, path;
    int64_t size;
  };
  std::vector<Direct> direct;  // files directly in the folder at P
  // Rows come in path order, so most rows sit in the folder of the row before.
  std::string last_dir = "\x01";
  Folder* last_holder = nullptr;
  const std::string account_slash = account + "/";
  bool first = true;
  while (st.step()) {
    const std::string rel = st.col_text(0);
    const int64_t size = st.col_int(1);
    const size_t slash = rel.rfind('/');
    const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    const std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);

    if (!last_holder || dir != last_dir) {
      last_dir.assign(dir);
      if (auto it = by_path.find(last_dir); it != by_path.end()) {
        last_holder = it->second;
      } else {
        // Create every missing folder from the root down.
        Folder* cur = &root;
        size_t start = 0;
        while (start <= dir.size()) {
          size_t end = dir.find('/', start);
          if (end == std::string_view::npos) end = dir.size();
          std::string seg(dir.substr(start, end - start));
          auto& slot = cur->children[seg];
          if (!slot) {
            slot = std::make_unique<Folder>();
            slot->name = std::move(seg);
            slot->path.assign(dir.substr(0, end));
            by_path.emplace(slot->path, slot.get());
          }
          cur = slot.get();
          start = end + 1;
        }
        last_holder = cur;
      }
    }
    last_holder->files += 1;
    last_holder->bytes += size;

    if (!first) files_json += ',';
    first = false;
    files_json += "{\"name\":";
    append_quoted(files_json, name);
    files_json += ",\"path\":";
    append_quoted(files_json, account_slash + rel);
    files_json += ",\"size\":";
    files_json += std::to_string(size);
    files_json += ",\"is_dir\":false}";
    if (dir == folder_of_p) {
      std::string n(name);
      direct.push_back({n, text::lower(n), account_slash + rel, size});
    }
  }
  files_json += ']';

  const Folder* parent = &root;
  if (auto it = by_path.find(folder_of_p); it != by_path.end()) parent = it->second;

  std::stable_sort(direct.begin(), direct.end(), [](const Direct& a, const Direct& b) {
    return a.lower != b.lower ? a.lower < b.lower : a.name < b.name;
  });
  std::string items = "[";
  first = true;
  for (const auto& [_, child] : parent->children) {
    if (!first) items += ',';
    first = false;
    write_folder(items, *child, account);
  }
  for (const auto& f : direct) {
    if (!first) items += ',';
    first = false;
    items += "{\"name\":" + json_text(f.name) + ",\"path\":" + json_text(f.path) +
             ",\"size\":" + std::to_string(f.size) +
             ",\"is_dir\":false,\"items\":[],\"dirs\":[],\"files\":0,\"bytes\":" +
             std::to_string(f.size) + "}";
  }
  items += ']';
  out += ",\"items\":";
  out += items;
  out += ",\"tree\":";
  write_folder(out, *parent, account);
  out += '}';
  return out;
}

json plan(const std::string& uid, const std::vector<std::string>& items) {
  refresh(uid);
  auto conn = db::open_separate();
  std::map<std::string, int64_t> chosen;  // rel_path -> size, code-point order
  auto choose = [&](const std::string& rel, int64_t size) {
    auto [it, inserted] = chosen.emplace(rel, size);
    if (!inserted) it->second = std::max(it->second, size);
  };
  for (const std::string& raw : items) {
    std::string item = text::trim(raw);
    std::replace(item.begin(), item.end(), '\\', '/');
    if (item.empty()) continue;
    if (item.front() == '/') item.erase(0, 1);
    if (item.rfind("user_", 0) == 0) {
      size_t slash = item.find('/');
      item = slash == std::string::npos ? "" : item.substr(slash + 1);
    }
    if (item.empty()) continue;
    if (item.back() == '/') {
      std::string folder = item.substr(0, item.size() - 1);
      auto st = folder.empty()
                    ? conn->prepare("SELECT rel_path, COALESCE(size, 0) FROM uploaded_files WHERE user_id = ?1")
                    : conn->prepare(
                          "SELECT rel_path, COALESCE(size, 0) FROM uploaded_files WHERE user_id = ?1"
                          " AND rel_path >= ?2 AND rel_path < ?3");
      st.bind(1, uid);
      if (!folder.empty()) {
        st.bind(2, folder + "/");
        st.bind(3, prefix_end(folder + "/"));
      }
      while (st.step()) choose(st.col_text(0), st.col_int(1));
    } else {
      auto st = conn->prepare(
          "SELECT COALESCE(size, 0) FROM uploaded_files WHERE user_id = ? AND rel_path = ?");
      st.bind_all(uid, item);
      choose(item, st.step() ? st.col_int(0) : 0);
    }
  }
  json files = json::array();
  json per_file = json::object();
  int64_t total = 0;
  for (const auto& [rel, size] : chosen) {
    std::string key = "user_" + uid + "/" + rel;
    files.push_back(key);
    per_file[key] = size;
    total += size;
  }
  const auto n = files.size();
  return json{{"ok", true},
              {"files", std::move(files)},
              {"bytes", {{"selected", total}}},
              {"per_file_bytes", std::move(per_file)},
              {"counts", {{"files", n}}}};
}

}  // namespace lr::restore_catalog
