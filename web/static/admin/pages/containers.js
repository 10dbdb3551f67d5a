/* Containers: the engine's containers come with the page; a filter narrows them by name or image. */
QV.page(function () {
  var table = document.getElementById("containers-table");
  if (!table) return;
  var rows = QV.$$("tbody tr[data-container-name]", table);
  var count = QV.el("span", { id: "containers-count" }, String(rows.length));
  var input = QV.el("input", { id: "containers-filter", type: "search", placeholder: "имя или образ" });
  table.parentNode.insertBefore(QV.el("p", { class: "qv-form" }, QV.el("label", null, "Фильтр ", input), " Показано: ", count), table);
  input.addEventListener("input", function () {
    var q = input.value.trim().toLowerCase();
    var shown = 0;
    rows.forEach(function (r) {
      var hit = !q || r.textContent.toLowerCase().indexOf(q) >= 0;
      r.hidden = !hit;
      if (hit) shown++;
    });
    count.textContent = String(shown);
  });
});
