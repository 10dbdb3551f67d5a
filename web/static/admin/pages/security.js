/* Security: the sign-in lockout (attempts, window, lock time) and the public registration
   settings, for users who may manage the authentication settings. */
QV.page(function () {
  var root = document.getElementById("security");
  if (root.dataset.canManageAuthSettings !== "true") {
    QV.fill(root, QV.el("p", { class: "qv-muted", id: "security-readonly" }, "Недостаточно прав для изменения настроек входа"));
    return;
  }
  function field(label, input) { return QV.el("label", null, label, input); }
  function number(name) { return QV.el("input", { name: name, type: "number", min: "0", step: "1", required: true }); }
  var lockout = QV.el("form", { class: "qv-form", id: "lockout-form" },
    field("Попыток до блокировки", number("max_attempts")),
    field("Окно подсчёта, с", number("window_seconds")),
    field("Блокировка, с", number("duration_seconds")),
    QV.el("button", { type: "submit", id: "lockout-save" }, "Сохранить"));
  var publicForm = QV.el("form", { class: "qv-form", id: "public-auth-form" },
    field("Открытая регистрация", QV.el("input", { name: "allow_public_registration", type: "checkbox" })),
    field("Подтверждение e-mail", QV.el("input", { name: "require_email_verification", type: "checkbox" })),
    field("Роль по умолчанию (id)", QV.el("input", { name: "default_role_id", type: "number", min: "1" })),
    field("Адрес подтверждения", QV.el("input", { name: "confirmation_base_url" })),
    QV.el("button", { type: "submit", id: "public-auth-save" }, "Сохранить"));
  QV.fill(root, [QV.el("h2", null, "Блокировка входа"), lockout, QV.el("h2", null, "Регистрация"), publicForm]);

  function put(form, values) {
    Object.keys(values || {}).forEach(function (k) {
      var f = form.querySelector("[name=" + k + "]");
      if (!f) return;
      if (f.type === "checkbox") f.checked = !!values[k];
      else f.value = values[k] === null || values[k] === undefined ? "" : String(values[k]);
    });
  }

  function loadLockout() {
    return QV.api("GET", "/api/v1/admin/auth/settings/lockout").then(function (d) {
      put(lockout, d);
      lockout.dataset.maxAttempts = String(d.max_attempts);
    });
  }

  lockout.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(lockout);
    var body = {};
    Object.keys(v).forEach(function (k) { body[k] = Number(v[k]); });
    QV.guard(QV.api("PATCH", "/api/v1/admin/auth/settings/lockout", body).then(function (d) {
      put(lockout, d);
      lockout.dataset.maxAttempts = String(d.max_attempts);
      QV.showOk("Настройки блокировки сохранены");
    }));
  });
  publicForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(publicForm);
    var body = { allow_public_registration: v.allow_public_registration, require_email_verification: v.require_email_verification,
      confirmation_base_url: v.confirmation_base_url };
    if (v.default_role_id !== "") body.default_role_id = Number(v.default_role_id);
    QV.guard(QV.api("PATCH", "/api/v1/admin/auth/settings/public", body).then(function (d) {
      put(publicForm, d);
      QV.showOk("Настройки регистрации сохранены");
    }));
  });
  return Promise.all([loadLockout(), QV.api("GET", "/api/v1/admin/auth/settings/public").then(function (d) { put(publicForm, d); })]);
});
