#pragma once
// System routes without a prefix: the verification status.
#include "api.h"

namespace lr::routes::system_routes {
api::Router router();
}
