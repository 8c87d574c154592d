#pragma once
// POST /b2/test-upload: stores one local file in the bucket through the S3-compatible client
// and answers its key and ETag. A developer's check of the storage settings; no screen calls it.
#include "api.h"

namespace lr::routes::api_b2 {
api::Router router();
}
