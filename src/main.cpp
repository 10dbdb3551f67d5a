#include "host/entry.hpp"

int main(int argc, char** argv) { return qv::host::main_entry(argc, argv); }
