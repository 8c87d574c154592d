#pragma once
// Routes of the upload queue screen.
#include "api.h"

namespace lr::routes::api_queue {
api::Router router();
}
