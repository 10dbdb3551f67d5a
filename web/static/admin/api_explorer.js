/* API Explorer: Swagger UI over the admin document filtered to the signed-in user, with the
   scope, source and display mode chosen here, the readiness gates and the export links. Calls
   are offered only when the context allows them; each carries X-API-Explorer and the CSRF token. */
QV.page(function () {
  var root = document.getElementById("api-explorer");
  var scope = document.getElementById("api-explorer-scope");
  var source = document.getElementById("api-explorer-source");
  var mode = document.getElementById("api-explorer-mode");
  var csrf = (document.querySelector('meta[name="csrf-token"]') || { content: "" }).content || "";
  var context = null;
  var renders = 0;

  function query(extra) {
    var q = new URLSearchParams({ scope: scope.value, source: source.value, mode: mode.value });
    Object.keys(extra || {}).forEach(function (k) { q.set(k, extra[k]); });
    return q.toString();
  }

  // No "Try it out" without execute rights; in the public scope only GET unless allowed.
  function submitMethods() {
    if (!context || !context.can_execute) return [];
    if (scope.value === "public" && !context.public_mutating) return ["get"];
    return ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
  }

  function showGates(report) {
    var gates = (report && report.gates) || [];
    QV.fill(document.getElementById("api-explorer-gates"), QV.table([
      { label: "Проверка", key: "id" },
      { label: "Состояние", value: function (g) { return g.ok ? "OK" : "не пройдена"; } },
      { label: "Сообщение", key: "message" }
    ], gates, { id: "api-explorer-gates-table", rowAttrs: function (g) { return { dataset: { gate: g.id, ok: String(!!g.ok) } }; } }));
  }

  function render() {
    root.dataset.loaded = "";
    document.getElementById("api-explorer-export-json").href = "/api/v1/admin/openapi/export?" + query({ format: "json" });
    document.getElementById("api-explorer-export-yaml").href = "/api/v1/admin/openapi/export?" + query({ format: "yaml" });
    var methods = submitMethods();
    document.getElementById("api-explorer-execute").textContent = methods.length
      ? "Выполнение запросов разрешено: " + methods.filter(function (m) { return m !== "options" && m !== "head" && m !== "trace"; }).join(", ").toUpperCase()
      : "Выполнение запросов недоступно для вашей роли";
    // Each render gets a node of its own: an earlier one still fetching its document then
    // draws into a detached node instead of over this one, and cannot mark the page loaded.
    var holder = document.getElementById("swagger-ui");
    var node = QV.el("div");
    var mine = ++renders;
    QV.clear(holder);
    holder.appendChild(node);
    window.qvSwagger = window.SwaggerUIBundle({
      url: "/api/v1/admin/openapi.json?" + query(),
      domNode: node,
      deepLinking: false,
      validatorUrl: null,
      supportedSubmitMethods: methods,
      presets: [window.SwaggerUIBundle.presets.apis],
      layout: "BaseLayout",
      requestInterceptor: function (req) {
        req.headers = req.headers || {};
        req.headers["X-API-Explorer"] = "1";
        req.headers["X-CSRF-Token"] = csrf;
        return req;
      },
      onComplete: function () { if (mine === renders) root.dataset.loaded = String(Date.now()); }
    });
  }

  var wanted = new URLSearchParams(location.search).get("scope");
  if (wanted === "public" || wanted === "admin") scope.value = wanted;
  [scope, source, mode].forEach(function (s) { s.addEventListener("change", render); });
  document.getElementById("api-explorer-controls").addEventListener("submit", function (ev) { ev.preventDefault(); });

  return Promise.all([
    QV.api("GET", "/api/v1/admin/openapi/context"),
    QV.api("GET", "/api/v1/admin/openapi/readiness")
  ]).then(function (r) {
    context = r[0];
    if (!new URLSearchParams(location.search).get("mode") && context.filter_mode === "mark") mode.value = "mark";
    showGates(r[1]);
    render();
  });
});
