// Gives the logger's HTTP output its way to send: the outbound client, on an io thread of its own.
#pragma once

namespace qv::http {

// Registers the transport with the kernel's logger (set_http_log_transport). Call once at start-up,
// before the logging configuration is read; calling it again changes nothing.
void install_http_log_transport();

}  // namespace qv::http
