/* Services: the configured services with their endpoints' health, filtered by name and status. */
QV.page(function () {
  var root = document.getElementById("services");
  var filter = QV.el("form", { class: "qv-form", id: "services-filter" },
    QV.el("label", null, "Поиск", QV.el("input", { name: "search" })),
    QV.el("label", null, "Статус", QV.el("select", { name: "status", id: "services-status" },
      QV.el("option", { value: "" }, "все"), QV.el("option", { value: "healthy" }, "healthy"),
      QV.el("option", { value: "unhealthy" }, "unhealthy"))),
    QV.el("button", { type: "submit" }, "Показать"));
  var list = QV.el("div", { id: "services-list" });
  QV.fill(root, [filter, list]);

  function health(s) {
    return (s.endpoints || []).map(function (e) { return (e.health && e.health.status) || "unknown"; }).join(", ");
  }

  function load() {
    var v = QV.formValues(filter);
    var q = [];
    if (v.search) q.push("search=" + encodeURIComponent(v.search));
    if (v.status) q.push("status=" + encodeURIComponent(v.status));
    return QV.api("GET", "/api/v1/admin/services/list" + (q.length ? "?" + q.join("&") : "")).then(function (d) {
      var services = d.services || {};
      var names = Object.keys(services);
      QV.fill(list, QV.table([
        { label: "Сервис", value: function (n) { return n; } },
        { label: "Адрес", value: function (n) {
            return (services[n].endpoints || []).map(function (e) { return e.host + ":" + e.port; }).join(", ");
          } },
        { label: "Состояние", value: function (n) {
            var h = health(services[n]);
            return QV.el("span", { class: "qv-status-" + h.split(",")[0] }, h);
          } },
        { label: "Окружение", value: function (n) { return (services[n].metadata || {}).environment; } }
      ], names, { id: "services-table", rowAttrs: function (n) { return { dataset: { service: n } }; } }));
      list.dataset.status = v.status || "";
    });
  }
  filter.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(load()); });
  QV.$("#services-status").addEventListener("change", function () { QV.guard(load()); });
  return load();
});
