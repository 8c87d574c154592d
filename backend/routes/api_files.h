#pragma once
// GET /files: the uploaded-file records.
#include "api.h"

namespace lr::routes::api_files {
api::Router router();
}
