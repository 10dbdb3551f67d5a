#pragma once
// A coroutine handler behind the guards of the blocking routes (sign-in, API version, error
// mapping, CSRF, role): the guards run on the worker pool, as they may read the database, and
// the handler then runs on the io thread, where it may wait on timers without holding a thread.
#include "http/async.hpp"
#include "http/route_helpers.hpp"

namespace qv::http {

// guards: outermost first.
AsyncHandler guarded(const Guards& guards, AsyncHandler fn);

}  // namespace qv::http
