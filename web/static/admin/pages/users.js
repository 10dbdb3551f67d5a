/* Users: the server-rendered list gets lock and unlock buttons; a form adds a user. */
QV.page(function () {
  var root = document.getElementById("users");

  function act(path) {
    return QV.guard(QV.api("POST", path).then(function () { window.location.reload(); }));
  }

  QV.$$("#users-table tbody tr[data-user-id]").forEach(function (tr) {
    var id = tr.dataset.userId;
    var locked = QV.$(".user-locked", tr).textContent.trim() === "да";
    QV.$(".user-actions", tr).appendChild(QV.el("button", {
      type: "button", class: locked ? "secondary user-unlock" : "danger user-lock",
      onclick: function () { act("/api/v1/admin/users/" + encodeURIComponent(id) + (locked ? "/unlock" : "/lock")); }
    }, locked ? "Разблокировать" : "Заблокировать"));
  });

  return QV.api("GET", "/api/v1/admin/roles").then(function (d) {
    var roles = d.roles || [];
    var form = QV.el("form", { class: "qv-form", id: "user-form" },
      QV.el("label", null, "Имя", QV.el("input", { name: "username", required: true, autocomplete: "off" })),
      QV.el("label", null, "Пароль", QV.el("input", { name: "password", type: "password", required: true, autocomplete: "new-password" })),
      QV.el("label", null, "Email", QV.el("input", { name: "email", type: "email" })),
      QV.el("label", null, "Роль", QV.el("select", { name: "role_id" }, QV.el("option", { value: "" }, "без роли"),
        roles.map(function (r) { return QV.el("option", { value: r.id }, r.name); }))),
      QV.el("label", null, "Администратор", QV.el("input", { name: "is_admin", type: "checkbox" })),
      QV.el("button", { type: "submit", id: "user-add" }, "Добавить пользователя"));
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var v = QV.formValues(form);
      var body = { username: v.username, password: v.password, email: v.email, is_admin: v.is_admin ? 1 : 0 };
      if (v.role_id) body.role_id = Number(v.role_id);
      QV.guard(QV.api("POST", "/api/v1/admin/users/add", body).then(function () { window.location.reload(); }));
    });
    root.appendChild(QV.el("h2", null, "Новый пользователь"));
    root.appendChild(form);
  });
});
