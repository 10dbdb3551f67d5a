#!/usr/bin/env python3
"""Signs in on the login page in headless Chromium the way a person would: a wrong password
first, then the right one, which brings the TOTP field; the code is computed here from the
account's secret, and the browser lands on the guarded page named by `next`.

usage: drive_login_page.py CHROMIUM BASE_URL NEXT USERNAME PASSWORD TOTP_SECRET SCREENSHOT
Exit status 0 when the browser reached NEXT signed in; the screenshot is saved either way when
possible, and one of the page asking for the code beside it (<name>_code.png). Prints the steps as JSON.
"""
import base64
import hashlib
import hmac
import json
import struct
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from devtools import drive  # noqa: E402


def totp(secret, at=None):
    key = base64.b32decode(secret.upper())
    counter = int((time.time() if at is None else at) // 30)
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    number = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (number % 1000000)


def submit(b, fields):
    """Fills the login form, presses its button and waits for the next page to load."""
    script = ["window.__before_submit = true;"]
    for name, value in fields.items():
        script.append("document.querySelector('#login-form [name=%s]').value = %s;" % (name, json.dumps(value)))
    script.append("document.getElementById('login-submit').click(); true")
    b.js("".join(script))
    b.wait("!window.__before_submit && document.readyState === 'complete'")


def messages(b):
    return b.js("Array.from(document.querySelectorAll('.msg')).map(function(e){return e.textContent;}).join(' | ')")


def main():
    chromium, base, target, username, password, secret, shot = sys.argv[1:8]

    def walk(b, steps):
        b.open(base + "/login?next=" + urllib.parse.quote(target, safe=""), "!!document.getElementById('login-form')")

        submit(b, {"username": username, "password": password + "-wrong"})
        text = messages(b)
        steps.append(("wrong password", text))
        if "Неверное имя пользователя или пароль" not in text:
            raise RuntimeError("the refusal was not shown: " + text)

        submit(b, {"username": username, "password": password})
        text = messages(b)
        has_code_field = b.js("!!document.querySelector('#login-form [name=mfa_code]')")
        kept_name = b.js("document.querySelector('#login-form [name=username]').value")
        steps.append(("password", text, has_code_field, kept_name))
        if not has_code_field or "Требуется код MFA" not in text or kept_name != username:
            raise RuntimeError("the code was not asked for: " + text)
        b.screenshot(shot.replace(".png", "_code.png"))

        submit(b, {"password": password, "mfa_code": totp(secret)})
        path = b.js("location.pathname")
        reply = b.js("fetch(location.href, {credentials: 'same-origin'}).then(function(r){"
                     "return r.json().then(function(j){return {status: r.status, body: j};});})")
        shown = b.js("document.body.innerText")
        steps.append(("code", path, reply["status"]))
        if path != target or reply["status"] != 200 or reply["body"].get("success") is not True:
            raise RuntimeError("not signed in at %s: %s" % (path, json.dumps(reply)))
        if '"success"' not in shown:
            raise RuntimeError("the page does not show the JSON reply: " + shown[:200])

    return drive(chromium, shot, walk)


if __name__ == "__main__":
    sys.exit(main())
