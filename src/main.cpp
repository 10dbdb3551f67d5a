#include "host/entry.hpp"

// jemalloc's settings, read before the first allocation (MALLOC_CONF can still override them).
// Its own thread returns freed pages to the system after their decay time: without it, pages
// are purged only inside allocations of the arena that freed them, so an io thread that goes
// quiet after a burst of connections would keep their memory, and the thread serving requests
// would do the purging.
extern "C" const char* malloc_conf = "background_thread:true";

int main(int argc, char** argv) { return qv::host::main_entry(argc, argv); }
