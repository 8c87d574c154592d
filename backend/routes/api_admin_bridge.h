#pragma once
// Routes that forward to the admin server with the bridge headers: devices, sign-in and profile, usage, subscriptions, tickets, ingest, plans and checkout.
#include "api.h"

namespace lr::routes::api_admin_bridge {
api::Router router();
}
