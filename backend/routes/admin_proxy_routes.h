#pragma once
// Routes that forward to the admin server without the bridge headers: the profile read and the public subscription status.
#include "api.h"

namespace lr::routes::admin_proxy_routes {
api::Router router();
}
