// Filled in by the monitoring classes.
#include "monitoring/metrics_collector.hpp"
