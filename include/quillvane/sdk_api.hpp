#pragma once
// Marks the SDK's polymorphic types as exported from libquillvane_sdk.so: their vtables and
// type information live there once, so dynamic_cast and catching by type work between the
// core and plugins loaded with RTLD_LOCAL, whatever visibility a plugin is built with.
#define QV_SDK_API __attribute__((visibility("default")))
