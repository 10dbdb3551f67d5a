#!/usr/bin/env python3
"""Completes the setup page in headless Chromium, the way a person would: fills each form,
presses its buttons and reads the messages the page shows. Talks to Chromium over the
DevTools pipe (fds 3 and 4), so only the standard library is needed.

usage: drive_setup_page.py CHROMIUM URL TOKEN DB_JSON SCREENSHOT
Exit status 0 when the setup completed; the screenshot is saved either way when possible.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, chromium, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # Chromium reads commands on fd 3 and writes replies on fd 4 (set after fork; close_fds
        # would close them again, and the pipe ends are not inheritable otherwise).
        def child_fds():
            # Through spare copies: a pipe end may already sit on fd 3 or 4, and dup2 onto
            # itself would keep its close-on-exec flag.
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1000,1400",
             "about:blank"],
            close_fds=False, preexec_fn=child_fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buf = b""
        self.next_id = 0
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buf:
                chunk = os.read(self.from_chrome, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium closed the pipe")
                self.buf += chunk
            raw, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Page.navigate", {"url": url})
        self.wait("document.readyState === 'complete' && !!document.getElementById('db-form')", 20)

    def js(self, expr):
        r = self.send("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: " + json.dumps(r["exceptionDetails"])[:500])
        return r.get("result", {}).get("value")

    def wait(self, expr, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            if self.js(expr):
                return
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for: " + expr)

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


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
    db = json.loads(db_json)
    steps = []
    with tempfile.TemporaryDirectory() as profile:
        b = Browser(chromium, profile)
        try:
            b.open(url)
            b.js("var t=document.getElementById('setup-token');t.value=%s;t.dispatchEvent(new Event('change'));true" % json.dumps(token))

            b.js(fill("#db-form", db))
            b.js("document.getElementById('db-save').click();true")
            ok, text = result_of(b, "#db-msg")
            steps.append(("db save", ok, text))
            if not ok:
                raise RuntimeError(text)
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
            print(json.dumps({"steps": steps}, ensure_ascii=False))
            return 0
        except Exception as e:
            print(json.dumps({"steps": steps, "error": str(e)}, ensure_ascii=False))
            return 1
        finally:
            try:
                b.screenshot(shot)
            except Exception as e:
                print("screenshot failed: %s" % e)
            b.close()


if __name__ == "__main__":
    sys.exit(main())
