/*
 * Answers the uploaded_files records, newest first by default, with an optional case-insensitive
 * source-label filter and a row limit.
 */
#include "api_files.h"
#include "text.h"

#include <algorithm>

#include "db.h"

using nlohmann::json;

namespace lr::routes::api_files {
namespace {

api::Response list(api::Request& r) {
  // Any order value other than uploaded_at_asc, in any letter case, sorts descending.
  bool asc = text::lower(r.query["order"].get<std::string>()) == "uploaded_at_asc";
  const json& source = r.query["source"];
  std::string sql =
      "SELECT user_id, source_label, rel_path, checksum, b2_key, size, mtime, abs_path, uploaded_at "
      "FROM uploaded_files";
  // LIKE without wildcards would still treat % and _ specially; lower() compares ASCII
  // letters without case, which is exactly the rule for labels.
  if (!source.is_null()) sql += " WHERE lower(source_label) = lower(?)";
  // id breaks ties between equal uploaded_at values, so rows keep the same order across calls.
  sql += std::string(" ORDER BY uploaded_at ") + (asc ? "ASC" : "DESC") + ", id " + (asc ? "ASC" : "DESC") + " LIMIT ?";
  json items = json::array();
  {
    db::Tx tx;
    auto st = tx.conn().prepare(sql);
    // Placeholders are numbered in the order they appear: the label, when present, takes 1, and
    // the limit takes the next number. The router has already bounded limit to 1 through 5000,
    // with a default of 200.
    int i = 0;
    if (!source.is_null()) st.bind(++i, source.get<std::string>());
    st.bind(++i, r.query["limit"].get<int64_t>());
    while (st.step()) items.push_back(st.row_json());
  }
  return json{{"items", items}, {"count", items.size()}};
}

}  // namespace

api::Router router() {
  using api::Type;
  return {"api_files", "", {
      {"GET", "/files", api::no_body({{.name = "source"},
                                      {.name = "prefix"},
                                      {.name = "limit", .type = Type::Int, .min = 1, .max = 5000, .dflt = 200},
                                      {.name = "offset", .type = Type::Int, .min = 0, .dflt = 0},
                                      {.name = "order", .dflt = "uploaded_at_desc"}}), list},
  }};
}

}  // namespace lr::routes::api_files
