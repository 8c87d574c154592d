#pragma once
// Routes below "/dirs": list, add, remove and rescan watched folders.
#include "api.h"

namespace lr::routes::api_dirs {
api::Router router();
}
