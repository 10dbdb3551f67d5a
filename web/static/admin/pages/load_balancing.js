/* Load balancing: each service's algorithm (changed here) and endpoints, and the balancer's
   statistics for one service. */
QV.page(function () {
  var root = document.getElementById("load-balancing");
  var algorithms = [];

  function algorithmCell(name, current) {
    var select = QV.el("select", { dataset: { service: name }, class: "lb-algorithm" },
      algorithms.map(function (a) { return QV.el("option", { value: a.value, selected: a.value === current }, a.name); }));
    var apply = QV.el("button", { type: "button", class: "lb-apply", dataset: { service: name }, onclick: function () {
      QV.guard(QV.api("PUT", "/api/v1/admin/load-balancing/services/" + encodeURIComponent(name) + "/algorithm",
        { algorithm: select.value }).then(function (d) {
        QV.showOk(d.message);
        return load(name);
      }));
    } }, "Применить");
    return QV.el("span", null, select, " ", apply);
  }

  function statistics(name) {
    var box = QV.el("div", { id: "lb-stats", dataset: { service: name } });
    if (!name) return Promise.resolve(box);
    return QV.api("GET", "/api/v1/admin/load-balancing/statistics?service_name=" + encodeURIComponent(name)).then(function (d) {
      var s = d.statistics || {};
      QV.append(box, [
        QV.el("p", null, "Сервис ", QV.el("strong", null, name), ": алгоритм ",
          QV.el("strong", { dataset: { field: "algorithm" } }, s.algorithm), ", индекс round robin ",
          QV.el("span", { dataset: { field: "round_robin_index" } }, QV.show(s.round_robin_index))),
        QV.table([
          { label: "Узел", value: function (k) { return k; } },
          { label: "Соединений", value: function (k) { return s.connection_counts[k]; } },
          { label: "Вес", value: function (k) { return (s.weights || {})[k]; } }
        ], Object.keys(s.connection_counts || {}), { empty: "Запросов ещё не было" })
      ]);
      return box;
    });
  }

  function load(focus) {
    return Promise.all([
      QV.api("GET", "/api/v1/admin/load-balancing/services"),
      algorithms.length ? Promise.resolve({ algorithms: algorithms }) : QV.api("GET", "/api/v1/admin/load-balancing/algorithms")
    ]).then(function (r) {
      algorithms = r[1].algorithms || [];
      var services = r[0].services || {};
      var names = Object.keys(services);
      var chosen = focus || (QV.$("#lb-stats-service") && QV.$("#lb-stats-service").value) || names[0];
      var pick = QV.el("select", { id: "lb-stats-service" },
        names.map(function (n) { return QV.el("option", { value: n, selected: n === chosen }, n); }));
      pick.addEventListener("change", function () { QV.guard(load(pick.value)); });
      return statistics(chosen).then(function (stats) {
        QV.fill(root, [
          QV.table([
            { label: "Сервис", value: function (n) { return n; } },
            { label: "Алгоритм", value: function (n) { return algorithmCell(n, services[n].algorithm); } },
            { label: "Узлов (здоровых)", value: function (n) {
                return services[n].total_endpoints + " (" + services[n].healthy_endpoints + ")";
              } },
            { label: "Соединений", value: function (n) { return services[n].total_connections; } }
          ], names, { id: "lb-services", rowAttrs: function (n) { return { dataset: { service: n, algorithm: services[n].algorithm } }; } }),
          QV.el("h2", null, "Статистика"), QV.el("label", null, "Сервис ", pick), stats
        ]);
      });
    });
  }
  return load();
});
