#pragma once
// GET and POST "/v2/user/me": the signed-in account as the interface sees it.
#include "api.h"

namespace lr::routes::api_identity {
api::Router router();
}
