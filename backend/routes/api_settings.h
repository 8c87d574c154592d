#pragma once
// The preference routes below "/settings"; the store itself is db_settings.
#include "api.h"

namespace lr::routes::api_settings {
api::Router router();
}
