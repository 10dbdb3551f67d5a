#pragma once
// The request guards of the web host as the gateway's route builders take them (they live
// beside the framework, where areas above the gateway reach them too).
#include "http/route_helpers.hpp"

namespace qv::gateway {

using RouteGuards = http::RouteGuards;
using http::GuardStack;
using http::guarded;

}  // namespace qv::gateway
