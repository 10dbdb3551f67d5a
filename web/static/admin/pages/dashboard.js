/* The dashboard: the gateway's request counters and the number of services. */
QV.page(function () {
  if (!QV.isAdmin()) return null;  // the figures come from administrator-only APIs
  function put(id, value) { document.getElementById(id).textContent = QV.show(value); }
  function total(v) {
    if (v && typeof v === "object") return Object.keys(v).reduce(function (s, k) { return s + (Number(v[k]) || 0); }, 0);
    return v;
  }
  var summary = QV.api("GET", "/api/v1/admin/monitoring/metrics/summary").then(function (s) {
    var p = (s && s.metrics && s.metrics.performance) || {};
    put("sum-requests", p.total_requests);
    put("sum-errors", p.total_errors);
    put("sum-active", total(p.active_requests));
  });
  // The list is keyed by service name.
  var services = QV.api("GET", "/api/v1/admin/services/list").then(function (l) {
    var s = l && l.services;
    put("sum-services", s && typeof s === "object" ? Object.keys(s).length : null);
  });
  return Promise.all([summary, services]);
});
