#pragma once
// POST "/v2/feedback": the feedback form, with the log tail and the latest restore summary.
#include "api.h"

namespace lr::routes::api_feedback {
api::Router router();
}
