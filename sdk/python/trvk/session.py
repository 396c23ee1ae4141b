"""A session kept in a signed cookie: request.session, a dict of JSON
values, under a Router with a secret key.

    router = Router(secret_key_file="/etc/trvk/shop.key")

    @router.post("/login")
    def login(request):
        request.session["user"] = request.form["name"]
        return redirect(router.url_for("home"))

The cookie holds the values themselves, readable by the client (base64 of
JSON) but not changeable: it carries an HMAC-SHA256 of its name, its
values and the time it was written, under the first of the router's keys.
A cookie whose signature no key gives, that is older than max_age, or that
is no such cookie at all reads as an empty session. Several keys rotate
one out: the first signs, every one is accepted. The cookie goes only to
the application's own path, HttpOnly and SameSite=Lax, Secure when the
request came over HTTPS; it is sent again whenever the session changed,
and removed when the session was emptied. A session whose cookie would be
past kMaxCookieBytes is an error (SessionError), not a cookie browsers drop.
"""

import base64
import hashlib
import hmac
import json
import os
import time

# Browsers keep a cookie of 4096 bytes with its name and attributes.
kMaxCookieBytes = 4000
# A key shorter than this is refused: it could be guessed.
kMinKeyBytes = 16
kDefaultMaxAge = 31 * 24 * 3600


class SessionError(Exception):
    """A session that cannot be kept: no key, a key too short, a value that
    is no JSON, or a cookie past kMaxCookieBytes."""


def read_keys(secret_key=None, secret_key_file=None):
    """The keys, first the one that signs: secret_key (bytes, a str, or a
    list of them) and then each non-empty line of secret_key_file. [] when
    neither is given. SessionError for a key under kMinKeyBytes."""
    keys = []
    if secret_key is not None:
        keys += list(secret_key) if isinstance(secret_key, (list, tuple)) else [secret_key]
    if secret_key_file is not None:
        with open(secret_key_file, "rb") as f:
            keys += [line.strip() for line in f.read().splitlines() if line.strip()]
    keys = [k.encode("utf-8") if isinstance(k, str) else bytes(k) for k in keys]
    for key in keys:
        if len(key) < kMinKeyBytes:
            raise SessionError("a session key holds %d bytes, fewer than %d"
                               % (len(key), kMinKeyBytes))
    return keys


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _signature(key, name, payload, issued):
    message = b"trvk.session\0%s\0%s\0%s" % (name.encode("ascii"), payload.encode("ascii"),
                                            issued.encode("ascii"))
    return _b64(hmac.new(key, message, hashlib.sha256).digest())


def sign(values, keys, name="session", now=None):
    """The cookie value for values under keys[0]: payload.issued.signature."""
    if not keys:
        raise SessionError("the session has no key: give the Router secret_key or "
                           "secret_key_file")
    try:
        payload = _b64(json.dumps(values, separators=(",", ":"), ensure_ascii=True)
                       .encode("ascii"))
    except (TypeError, ValueError) as e:
        raise SessionError("a session holds JSON values only: %s" % e) from None
    issued = "%x" % int(time.time() if now is None else now)
    return "%s.%s.%s" % (payload, issued, _signature(keys[0], name, payload, issued))


def unsign(cookie, keys, name="session", max_age=kDefaultMaxAge, now=None):
    """The values of a cookie that one of keys signed within max_age
    seconds, else None."""
    parts = cookie.split(".")
    if len(parts) != 3 or not keys or len(cookie) > kMaxCookieBytes:
        return None
    payload, issued, signature = parts
    try:
        age = (time.time() if now is None else now) - int(issued, 16)
    except ValueError:
        return None
    if max_age is not None and not -60 <= age <= max_age:
        return None
    if not any(hmac.compare_digest(_signature(key, name, payload, issued), signature)
               for key in keys):
        return None
    try:
        values = json.loads(_unb64(payload).decode("ascii"))
    except ValueError:
        return None
    return values if isinstance(values, dict) else None


class Session(dict):
    """The session's values; modified says whether it is to be sent again
    (set by any change; set it by hand after changing a value inside one)."""

    def __init__(self, values=(), had_cookie=False):
        super().__init__(values)
        self.modified = False
        self.had_cookie = had_cookie

    def _changed(method):
        def changed(self, *args, **kwargs):
            self.modified = True
            return method(self, *args, **kwargs)
        changed.__name__ = method.__name__
        return changed

    __setitem__ = _changed(dict.__setitem__)
    __delitem__ = _changed(dict.__delitem__)
    clear = _changed(dict.clear)
    pop = _changed(dict.pop)
    popitem = _changed(dict.popitem)
    setdefault = _changed(dict.setdefault)
    update = _changed(dict.update)
    del _changed


class SessionStore:
    """How a router keeps sessions: its keys, the cookie's name and the
    longest a cookie is accepted."""

    def __init__(self, keys, name="session", max_age=kDefaultMaxAge):
        self.keys = keys
        self.name = name
        self.max_age = max_age

    def open(self, request):
        cookie = request.cookies.get(self.name)
        if cookie is None:
            return Session()
        values = unsign(cookie, self.keys, self.name, self.max_age)
        return Session(values or {}, had_cookie=True)

    def save(self, request, session, response):
        """Adds the Set-Cookie to response (a trvk.Response) when the
        session changed (or a cookie came that it cannot read)."""
        path = request.application_path or "/"
        secure = request.environ.get("HTTPS", "").lower() == "on"
        if not session:
            if session.had_cookie:
                response.set_cookie(self.name, "", max_age=0, path=path, secure=secure)
            return
        if not session.modified:
            return
        value = sign(dict(session), self.keys, self.name)
        if len(value) + len(self.name) > kMaxCookieBytes:
            raise SessionError("the session's cookie would take %d bytes, more than the %d "
                               "browsers keep" % (len(value) + len(self.name), kMaxCookieBytes))
        response.set_cookie(self.name, value, path=path, secure=secure)
        response.header("Vary", "Cookie")


def new_key_file(path):
    """Writes a new random key of 32 bytes (hex) to path, mode 0600, and
    returns the path: for `python3 -c 'import trvk.session as s;
    s.new_key_file("/etc/trvk/app.key")'`. A new line in front of an old
    key rotates it: both are accepted, the new one signs."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(os.urandom(32).hex() + "\n")
    return path
