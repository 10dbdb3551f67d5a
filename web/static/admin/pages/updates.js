/* Updates: the configuration, a check of the registry by channel (offered releases with their
   install button, blocked ones with their reasons), the job of an install followed to its end,
   the jobs and the installation and rollback history, a rollback with its reason and
   confirmation, the readiness gates and the agent's state. */
QV.page(function () {
  var root = document.getElementById("updates");
  var API = "/api/v1/admin/updates";

  function counter(node, name) {
    node.dataset[name] = String(Number(node.dataset[name] || "0") + 1);
  }
  function field(label, input) {
    return QV.el("label", null, label, input);
  }
  function option(value, label, selected) {
    return QV.el("option", { value: value, selected: !!selected }, label);
  }
  function when(value) {
    return value ? String(value).replace("T", " ") : "—";
  }

  // ---- configuration ----

  var config = QV.el("dl", { id: "updates-config", class: "qv-props" });

  function loadConfig() {
    return QV.api("GET", API + "/config").then(function (d) {
      var u = d.updates || {};
      QV.fill(config, [
        ["Реестр", u.registry_url], ["Канал по умолчанию", u.channel],
        ["Версия ядра", u.current_core_version], ["Режим выполнения", u.execution_mode]
      ].map(function (p) {
        return [QV.el("dt", null, p[0]), QV.el("dd", null, QV.show(p[1]))];
      }));
      counter(config, "loads");
    });
  }

  // ---- check by channel ----

  var channel = QV.el("select", { id: "updates-channel", name: "channel" },
    option("stable", "stable", true), option("beta", "beta"));
  var checkButton = QV.el("button", { type: "button", id: "updates-check" }, "Проверить");
  var checked = QV.el("div", { id: "updates-result" });

  function decisionRow(d) {
    return { dataset: { artifact: d.artifact_id, type: d.artifact_type, version: d.target_version } };
  }

  function installButton(d) {
    return QV.el("button", { type: "button", class: "updates-install",
      dataset: { artifact: d.artifact_id, type: d.artifact_type, version: d.target_version },
      onclick: function () { install(d); } }, "Установить");
  }

  function showCheck(r) {
    var decisions = r.decisions || {};
    var common = [
      { label: "Артефакт", key: "artifact_id" }, { label: "Тип", key: "artifact_type" },
      { label: "Установлено", key: "installed_version" }, { label: "Версия", key: "target_version" },
      { label: "Канал", key: "channel" }
    ];
    QV.fill(checked, [
      QV.el("p", { id: "updates-checked-at" }, "Канал " + r.channel + ", реестр " + QV.show(r.registry_url) +
        ", ядро " + QV.show(r.current_core_version)),
      QV.el("h3", null, "Доступные обновления"),
      QV.table(common.concat([
        { label: "Совместимость", key: "compatibility_reason" },
        { label: "", value: installButton }
      ]), decisions.compatible_updates || [], { id: "updates-compatible-table", empty: "Нет доступных обновлений",
        rowAttrs: decisionRow }),
      QV.el("h3", null, "Заблокированные релизы"),
      QV.table(common.concat([
        { label: "Совместимость", key: "compatibility_reason" },
        { label: "Причина", value: function (d) { return QV.el("span", { class: "updates-block-reason" }, QV.show(d.block_reason)); } }
      ]), decisions.blocked_updates || [], { id: "updates-blocked-table", empty: "Заблокированных релизов нет",
        rowAttrs: decisionRow })
    ]);
  }

  function check() {
    return QV.api("GET", API + "/check?channel=" + encodeURIComponent(channel.value)).then(showCheck, function (e) {
      QV.fill(checked, QV.el("p", { id: "updates-check-error", class: "qv-status-error" }, e.message));
    }).then(function () { counter(checked, "loads"); });
  }
  checkButton.addEventListener("click", function () { check(); });

  // ---- the job of an install, core update or rollback ----

  var jobBox = QV.el("div", { id: "updates-job" });

  function showJob(job) {
    jobBox.dataset.id = job.id;
    jobBox.dataset.status = job.status;
    var bar = QV.el("progress", { id: "updates-job-progress", max: 100, value: Number(job.progress_percent) || 0 });
    QV.fill(jobBox, [
      QV.el("p", null, QV.el("strong", null, job.operation + " " + job.artifact_type + ":" + job.artifact_id + "@" + job.target_version)),
      bar, QV.el("span", { id: "updates-job-percent" }, " " + (Number(job.progress_percent) || 0) + " %"),
      QV.el("p", { id: "updates-job-status", class: job.status === "failed" ? "qv-status-error" : (job.status === "completed" ? "qv-status-ok" : "") },
        job.status + ": " + QV.show(job.message)),
      job.error ? QV.el("p", { id: "updates-job-error", class: "qv-status-error" }, job.error) : null
    ]);
  }

  // Follows the job until it ends, then reloads the lists that it changes.
  function follow(job) {
    showJob(job);
    if (job.status === "completed" || job.status === "failed") {
      return Promise.all([loadJobs(), loadHistory()]).then(function () { counter(jobBox, "done"); });
    }
    return new Promise(function (resolve) { setTimeout(resolve, 500); }).then(function () {
      return QV.api("GET", API + "/jobs/" + encodeURIComponent(job.id));
    }).then(function (d) { return follow(d.job); });
  }

  function started(d, what) {
    QV.showOk(what + ": задача " + d.job.id + " поставлена в очередь");
    return Promise.all([loadJobs(), follow(d.job)]);
  }

  function refused(e) {
    var reason = e.body && e.body.block_reason ? " (" + e.body.block_reason + ")" : "";
    QV.notify(e.message + reason, false);
  }

  function install(d) {
    var path = d.artifact_type === "core" ? "/core" : "/install";
    var body = d.artifact_type === "core" ? { artifact_id: d.artifact_id, version: d.target_version }
      : { artifact_id: d.artifact_id, artifact_type: d.artifact_type, version: d.target_version };
    QV.api("POST", API + path, body).then(function (r) { return started(r, "Установка " + d.artifact_id + " " + d.target_version); },
      refused);
  }

  // ---- jobs and history ----

  var jobs = QV.el("div", { id: "updates-jobs" });
  var installed = QV.el("div", { id: "updates-installed" });
  var rollbacks = QV.el("div", { id: "updates-rollbacks" });

  function loadJobs() {
    return QV.api("GET", API + "/jobs").then(function (d) {
      QV.fill(jobs, QV.table([
        { label: "ID", key: "id" }, { label: "Операция", key: "operation" },
        { label: "Артефакт", value: function (j) { return j.artifact_type + ":" + j.artifact_id; } },
        { label: "Версия", key: "target_version" }, { label: "Состояние", key: "status" },
        { label: "%", key: "progress_percent" }, { label: "Сообщение", key: "message" },
        { label: "Создана", value: function (j) { return when(j.created_at); } }
      ], d.jobs, { id: "updates-jobs-table", empty: "Задач нет",
        rowAttrs: function (j) { return { dataset: { id: j.id, status: j.status } }; } }));
      counter(jobs, "loads");
    });
  }

  function loadHistory() {
    var a = QV.api("GET", API + "/history/installed?limit=50").then(function (d) {
      QV.fill(installed, QV.table([
        { label: "Артефакт", key: "artifact_id" }, { label: "Тип", key: "artifact_type" },
        { label: "Версия", key: "version" }, { label: "Задача", key: "source_job_id" },
        { label: "Установлено", value: function (i) { return when(i.installed_at); } }
      ], d.items, { id: "updates-installed-table", empty: "Установок нет",
        rowAttrs: function (i) { return { dataset: { job: i.source_job_id } }; } }));
      counter(installed, "loads");
    });
    var b = QV.api("GET", API + "/history/rollbacks?limit=50").then(function (d) {
      QV.fill(rollbacks, QV.table([
        { label: "Артефакт", key: "artifact_id" }, { label: "Тип", key: "artifact_type" },
        { label: "С версии", key: "from_version" }, { label: "На версию", key: "to_version" },
        { label: "Причина", key: "reason" }, { label: "Задача", key: "source_job_id" },
        { label: "Создан", value: function (i) { return when(i.created_at); } }
      ], d.items, { id: "updates-rollbacks-table", empty: "Откатов нет",
        rowAttrs: function (i) { return { dataset: { job: i.source_job_id } }; } }));
      counter(rollbacks, "loads");
    });
    return Promise.all([a, b]);
  }

  // ---- rollback ----

  var rollbackForm = QV.el("form", { id: "updates-rollback-form", class: "qv-form" },
    field("Артефакт", QV.el("input", { name: "artifact_id", id: "updates-rollback-id" })),
    field("Тип", QV.el("select", { name: "artifact_type", id: "updates-rollback-type" },
      option("module", "module", true), option("plugin", "plugin"), option("core", "core"))),
    field("Целевая версия", QV.el("input", { name: "target_version", id: "updates-rollback-version" })),
    field("Обоснование", QV.el("textarea", { name: "reason", id: "updates-rollback-reason", rows: 2 })),
    field("Подтверждаю откат", QV.el("input", { type: "checkbox", name: "confirm_rollback", id: "updates-rollback-confirm" })),
    QV.el("button", { type: "submit", id: "updates-rollback-submit" }, "Откатить"));

  rollbackForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(rollbackForm);
    QV.api("POST", API + "/rollback", v).then(function (r) {
      return started(r, "Откат " + v.artifact_id + " к " + v.target_version);
    }, refused);
  });

  // ---- readiness and the agent ----

  var gates = QV.el("div", { id: "updates-gates" });
  var agent = QV.el("div", { id: "updates-agent" });

  function loadReadiness() {
    return QV.api("GET", API + "/readiness").then(function (r) {
      QV.fill(gates, [
        QV.el("p", { id: "updates-production-ready", class: r.production_ready ? "qv-status-ok" : "qv-status-error",
          dataset: { ready: r.production_ready } },
        r.production_ready ? "Готово к эксплуатации" : "Есть непройденные проверки"),
        QV.table([
          { label: "Проверка", key: "id" },
          { label: "Статус", value: function (g) { return g.ok ? "пройдена" : "не пройдена"; } },
          { label: "Сообщение", key: "message" },
          { label: "Подробности", value: function (g) { return QV.el("code", null, JSON.stringify(g.details || {})); } }
        ], r.gates, { id: "updates-gates-table", empty: "Проверок нет",
          rowAttrs: function (g) { return { dataset: { gate: g.id, ok: g.ok } }; } })
      ]);
      counter(gates, "loads");
    }, function (e) {
      QV.fill(gates, QV.el("p", { class: "qv-status-error" }, e.message));
      counter(gates, "loads");
    });
  }

  function loadAgent() {
    return QV.api("GET", API + "/agent/status").then(function (r) {
      var a = r.agent || {};
      QV.fill(agent, QV.el("p", { id: "updates-agent-state", class: a.success ? "qv-status-ok" : "qv-status-error" },
        "Режим " + QV.show(r.execution_mode) + ", сокет " + QV.show(r.socket_path) + ": " +
        (a.success ? (a.message || "агент доступен") : (a.error || "агент недоступен"))));
    });
  }

  QV.append(root, [
    QV.el("h2", null, "Конфигурация"), config, agent,
    QV.el("h2", null, "Проверка обновлений"),
    QV.el("div", { class: "qv-form" }, field("Канал", channel), checkButton), checked,
    QV.el("h2", null, "Текущая задача"), jobBox,
    QV.el("h2", null, "Задачи"), jobs,
    QV.el("h2", null, "История установок"), installed,
    QV.el("h2", null, "История откатов"), rollbacks,
    QV.el("h2", null, "Откат"), rollbackForm,
    QV.el("h2", null, "Готовность"), gates
  ]);

  return Promise.all([loadConfig(), loadAgent(), loadJobs(), loadHistory(), loadReadiness(), check()]);
});
