#!/usr/bin/env python3
"""Completes the setup page in headless Chromium, the way a person would: fills each form,
presses its buttons and reads the messages the page shows (Chromium driven through
devtools.py, standard library only).

usage: drive_setup_page.py CHROMIUM URL TOKEN DB_JSON SCREENSHOT [db-only]
DB_JSON holds the database fields to type; the others keep what the page filled in from the
stored configuration ({} saves the form untouched). With db-only the walk ends after saving the
database tab. Exit status 0 when the setup completed (or the database tab saved); the screenshot
is saved either way when possible.
"""
import json
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from devtools import drive  # noqa: E402


def fill(form, values):
    parts = []
    for name, value in values.items():
        parts.append("document.querySelector(%s).elements[%s].value = %s;" %
                     (json.dumps(form), json.dumps(name), json.dumps(str(value))))
    return "".join(parts) + "true"


def result_of(b, box):
    """Waits for the message box to show an outcome and gives (ok, text)."""
    sel = json.dumps(box)
    b.wait("(function(){var e=document.querySelector(%s);return !e.hidden && /\\b(ok|err)\\b/.test(e.className);})()" % sel)
    return b.js("document.querySelector(%s).className.indexOf('ok') >= 0" % sel), b.js("document.querySelector(%s).textContent" % sel)


def reset_box(b, box):
    b.js("(function(){var e=document.querySelector(%s);e.className='msg';e.hidden=true;e.textContent='';return true;})()" % json.dumps(box))


def main():
    chromium, url, token, db_json, shot = sys.argv[1:6]
    db_only = sys.argv[6:7] == ["db-only"]
    db = json.loads(db_json)

    def walk(b, steps):
        b.open(url, "!!document.getElementById('db-form')")
        b.js("var t=document.getElementById('setup-token');t.value=%s;t.dispatchEvent(new Event('change'));true" % json.dumps(token))

        b.wait("document.getElementById('db-form').dataset.loaded === 'true'")
        b.js(fill("#db-form", db))
        b.js("document.getElementById('db-save').click();true")
        ok, text = result_of(b, "#db-msg")
        steps.append(("db save", ok, text))
        if not ok:
            raise RuntimeError(text)
        if db_only:
            return
        reset_box(b, "#db-msg")
        b.js("document.getElementById('db-test').click();true")
        ok, text = result_of(b, "#db-msg")
        steps.append(("db test", ok, text))
        if not ok:
            raise RuntimeError(text)

        b.js("document.querySelector('nav button[data-tab=admin]').click();true")
        b.js(fill("#admin-form", {"username": "browser_admin", "password": "Str0ng-pass", "email": ""}))
        b.js("document.getElementById('admin-create').click();true")
        ok, text = result_of(b, "#admin-msg")
        beside = b.js("document.querySelector('#admin-form [data-error-for=email]').textContent")
        steps.append(("admin without e-mail", ok, beside))
        if ok or "email" not in beside:
            raise RuntimeError("the missing e-mail was not shown beside its field: " + text)
        reset_box(b, "#admin-msg")
        b.js(fill("#admin-form", {"email": "admin@example.com"}))
        b.js("document.getElementById('admin-create').click();true")
        ok, text = result_of(b, "#admin-msg")
        steps.append(("admin", ok, text))
        if not ok:
            raise RuntimeError(text)

        b.js("document.querySelector('nav button[data-tab=app]').click();true")
        b.js("document.getElementById('app-save').click();true")
        ok, text = result_of(b, "#app-msg")
        steps.append(("settings", ok, text))
        if not ok:
            raise RuntimeError(text)

        b.js("document.querySelector('nav button[data-tab=finish]').click();true")
        b.wait("!!document.getElementById('status-ready_to_complete') && "
               "document.getElementById('status-ready_to_complete').className === 'done'")
        b.js("document.getElementById('setup-complete').click();true")
        ok, text = result_of(b, "#finish-msg")
        steps.append(("complete", ok, text))
        b.wait("document.querySelectorAll('#finish-details li').length > 0", 5)
        if not ok:
            raise RuntimeError(text)

    return drive(chromium, shot, walk)


if __name__ == "__main__":
    sys.exit(main())
