#pragma once
// The restore component's routes: sources, tree, plan and dry run; downloads, ticket
// prefetch and the direct restore; and the restore jobs the interface records.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.h"

namespace lr::routes::api_restore {

api::Router router();

struct Source {
  std::string label;
  std::string root;
};
// Every watched folder under its source label, ordered by label; of two folders sharing a
// label the one read later wins.
std::vector<Source> sources();

// POST /restore: restores the items into their watched folders or a chosen one.
nlohmann::json direct_restore(const nlohmann::json& body);

}  // namespace lr::routes::api_restore
