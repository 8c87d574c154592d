#pragma once
// The local Stripe routes: attaching a subscription and the signed webhook.
#include "api.h"

namespace lr::routes::stripe_routes {
api::Router router();
}
