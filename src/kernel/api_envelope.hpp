#pragma once
// The reply envelope of the newer handlers. It is the SDK's: plugins build the same replies.
#include "quillvane/http.hpp"

namespace qv {

using sdk::api_error;
using sdk::api_success;
using sdk::ApiEnvelope;
using sdk::ApiErrorOptions;
using sdk::ApiSuccessOptions;

}  // namespace qv
