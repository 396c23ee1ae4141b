"""A test client: hands a handler (or a Router) requests in-process, as
trvk would send them, and gives back what the web server would get.

    from trvk.testing import Client

    client = Client(router)                 # the application at /App.acgi
    r = client.get("/items/3", query={"full": "1"})
    assert r.status == 200 and r.json()["id"] == 3

Each request is an event with the parameters trvk puts, in trvk's order,
built from the CGI variables a web server sets (REQUEST_METHOD,
QUERY_STRING, PATH_INFO = application path + path, CONTENT_TYPE,
CONTENT_LENGTH, HTTP_COOKIE, HTTP_<NAME> per header, the addresses),
carried through the wire format's encoder and decoder both ways, answered
as the SDK's event loop answers it and written out as trvk writes the
response: a failed handler gives trvk's 500 page here too, a reply without a result its
502 page. No
process is started, no socket opened.
"""

import json as _json
import struct
import urllib.parse
import uuid

from . import __version__, kVersionBanner, wire
from .app import answer
from .codes import noErr
from .forms import Fields, parse_cookies
from .stream import kPartId, keyTakesParts, part_frames

# trvk's texts for an answer it cannot use (docs/errors.md).
kMsgNoResult = "There may have been an error in the AppleScript, no result was returned"


class TestResponse:
    """status, reason, headers (Fields, as written), body (bytes), raw (the
    bytes trvk would write), and the reply's error_code and error_message
    when the handler failed or refused."""

    def __init__(self):
        self.status = 0
        self.reason = ""
        self.headers = Fields()
        self.body = b""
        self.raw = b""
        self.error_code = noErr
        self.error_message = ""
        # A streamed answer's parts as they came, the header block first;
        # None for an answer in one reply.
        self.parts = None

    def header(self, name, default=None):
        """The first header of that name, in any letter case."""
        for key, value in self.headers.pairs:
            if key.lower() == name.lower():
                return value
        return default

    @property
    def set_cookies(self):
        """Every Set-Cookie header's value, in order, attributes and all:
        ["session=...; Path=/App.acgi; HttpOnly; SameSite=Lax"]."""
        return [v for k, v in self.headers.pairs if k.lower() == "set-cookie"]

    @property
    def text(self):
        """The body as text (UTF-8; a byte that is no UTF-8 reads U+FFFD)."""
        return self.body.decode("utf-8", "replace")

    def json(self):
        """The body parsed as JSON; ValueError when it is none."""
        return _json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "TestResponse(%d %s, %d bytes)" % (self.status, self.reason, len(self.body))


def _bytes(text):
    return text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)


def _pairs(data):
    if data is None:
        return []
    return list(data.items()) if hasattr(data, "items") else list(data)


_kBanner = kVersionBanner.encode("utf-8")


def _relay(reply, counted=True):
    """What trvk writes for a direct object (output/reply_relay): a complete
    response passes, with a Status header behind its status line and a
    Content-Length header added when missing; anything else is wrapped in
    trvk's own header block. counted False: the first part of a stream,
    which gets no Content-Length."""
    lf, crlf = reply.find(b"\n\n"), reply.find(b"\r\n\r\n")
    if reply.startswith(b"HTTP") and (lf >= 0 or crlf >= 0):
        if lf >= 0 and (crlf < 0 or lf < crlf):
            length, eol = lf + 1, b"\n"
        else:
            length, eol = crlf + 2, b"\r\n"
        head = reply[:length]
        first = head[:head.find(b"\n") + 1]
        line = first.rstrip(b"\r\n")
        status = line.split(b" ", 1)[1] if b" " in line else b""
        if not (status[:3].isdigit() and (len(status) == 3 or status[3:4] == b" ")):
            status = b""
        out = first
        if status and b"\nstatus:" not in head.split(b"\0")[0].lower():
            out += b"Status: " + status + eol
        out += head[len(first):]
        # A 1xx, 204 or 304 gets none: RFC 9110 forbids it for the first
        # two, and for a 304 it would be the length of a body not sent.
        bare = status[:1] == b"1" or status[:3] in (b"204", b"304")
        if counted and b"content-length:" not in head.lower() and not bare:
            out += b"Content-Length: %d" % (len(reply) - length - len(eol)) + eol
        return out + reply[length:]
    if not counted:
        return b"HTTP/1.0 200 OK\nServer: %s\nContent-type: ??????\n\n" % _kBanner + reply
    return (b"HTTP/1.0 200 OK\nServer: %s\nContent-type: ??????\nContent-Length: %d\n\n"
            % (_kBanner, len(reply)) + reply)


def _error_page(message, status=502, reason="Bad Gateway"):
    """trvk's error response (output/error_response)."""
    body = message.encode("utf-8")
    return (b"HTTP/1.1 %d %s\nStatus: %d %s\nServer: %s\nContent-Length: %d\n"
            b"Content-Type: text/html\n\n" % (status, reason.encode(), status, reason.encode(),
                                               _kBanner, len(body)) + body)


def _read(raw, response):
    response.raw = raw
    lf, crlf = raw.find(b"\n\n"), raw.find(b"\r\n\r\n")
    if lf >= 0 and (crlf < 0 or lf < crlf):
        head, body = raw[:lf], raw[lf + 2:]
    else:
        head, body = raw[:crlf], raw[crlf + 4:]
    lines = [l.rstrip(b"\r").decode("utf-8", "surrogateescape") for l in head.split(b"\n")]
    status = lines[0].split(" ", 1)[1] if " " in lines[0] else ""
    response.status = int(status[:3]) if status[:3].isdigit() else 0
    response.reason = status[4:]
    pairs = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if colon:
            pairs.append((name.strip(), value.strip()))
    response.headers = Fields(pairs)
    response.body = body


class Client:
    """Requests to handler as trvk would make them for an application at
    application_path. Cookies that responses set are kept (Max-Age=0 or an
    empty value removes one) and sent with every later request. Requests
    are checked before the handler as application's options say
    (trvk.app.screen_request; without one, a short body is refused), its
    own path being application's bundle, else /srv/www + application_path,
    where the client's PATH_TRANSLATED says."""

    def __init__(self, handler, application_path="/App.acgi", application=None, streams=None):
        """streams: ask for streamed answers, as trvk in CGI mode asks an
        application that offers them, and collect their parts
        (TestResponse.parts); None follows the application's own option."""
        self.handler = handler
        self.streams = streams
        self.application_path = application_path
        self.application = application
        self.cookies = {}
        self.variables = {}  # extra CGI variables for every request
        self._return_id = 0

    def get(self, path="/", **options):
        return self.request("GET", path, **options)

    def head(self, path="/", **options):
        return self.request("HEAD", path, **options)

    def post(self, path="/", **options):
        return self.request("POST", path, **options)

    def put(self, path="/", **options):
        return self.request("PUT", path, **options)

    def patch(self, path="/", **options):
        return self.request("PATCH", path, **options)

    def delete(self, path="/", **options):
        return self.request("DELETE", path, **options)

    def request(self, method, path="/", query=None, headers=None, cookies=None, body=b"",
                content_type=None, data=None, json=None, files=None):
        """path is below the application and may carry "?query". query: a
        text, or pairs or a mapping to urlencode. data: fields to post
        urlencoded, or with files ({name: (filename, bytes[, type])}) as
        multipart/form-data; json: a value to post as application/json."""
        path, _, in_path = path.partition("?")
        if query is None:
            query = in_path
        elif not isinstance(query, str):
            query = urllib.parse.urlencode(_pairs(query), quote_via=urllib.parse.quote)
        if json is not None:
            body, content_type = _json.dumps(json).encode("utf-8"), "application/json"
        elif files is not None:
            body, content_type = _multipart(_pairs(data), files)
        elif data is not None:
            body = urllib.parse.urlencode(_pairs(data), quote_via=urllib.parse.quote).encode("ascii")
            content_type = "application/x-www-form-urlencoded"
        body = _bytes(body)
        env = self._environment(method, path, query, headers, cookies, body, content_type)
        event = self._event(method, query, body, env)
        err, frame = wire.encode_frame(event)
        assert err == noErr, "the request does not fit one event"
        err, received = wire.decode_frame(frame)
        reply, _, _ = answer(self.handler, received, self.application,
                             "/srv/www" + self.application_path)
        if getattr(reply, "stream", None) is not None:
            return self._streamed(reply)
        err, frame = wire.encode_frame(reply)
        err, reply = wire.decode_frame(frame)
        return self._response(reply)

    def _streamed(self, reply):
        """A streamed answer, its parts collected as trvk relays them: the
        first part (the header block) relayed without a Content-Length, each
        later part as it stands; a part that carries 'errn' ends it."""
        response = TestResponse()
        first = reply.param(wire.keyDirectObject).data
        response.parts = [bytes(first)]
        raw = [_relay(bytes(first), counted=False)]
        for frame in part_frames(reply):
            err, part = wire.decode_frame(frame)
            assert err == noErr and part.event_id == kPartId, "a part the relay would refuse"
            errn, direct = part.param(wire.keyErrorNumber), part.param(wire.keyDirectObject)
            if errn is not None:
                response.error_code = struct.unpack(">i", errn.data)[0]
                errs = part.param(wire.keyErrorString)
                response.error_message = errs.data.decode("utf-8", "replace") if errs else ""
                break
            if direct is not None:
                response.parts.append(bytes(direct.data))
                raw.append(bytes(direct.data))
        _read(b"".join(raw), response)
        self._keep_cookies(response)
        return response

    def _environment(self, method, path, query, headers, cookies, body, content_type):
        path_info = self.application_path + ("" if path in ("", "/") else path)
        env = [
            ("GATEWAY_INTERFACE", "CGI/1.1"), ("SERVER_SOFTWARE", "trvk-test-client"),
            ("SERVER_PROTOCOL", "HTTP/1.1"), ("SERVER_NAME", "localhost"),
            ("SERVER_ADDR", "127.0.0.1"), ("SERVER_PORT", "80"), ("REMOTE_ADDR", "127.0.0.1"),
            ("REMOTE_PORT", "40000"), ("REQUEST_METHOD", method), ("QUERY_STRING", query),
            ("REQUEST_URI", path_info + ("?" + query if query else "")), ("SCRIPT_NAME", ""),
            ("PATH_INFO", path_info), ("PATH_TRANSLATED", "/srv/www" + path_info),
            ("HTTP_HOST", "localhost"),
        ]
        if body or content_type or method in ("POST", "PUT", "PATCH"):
            env.append(("CONTENT_LENGTH", str(len(body))))
        if content_type:
            env.append(("CONTENT_TYPE", content_type))
        jar = dict(self.cookies)
        jar.update(_pairs(cookies))
        if jar:
            env.append(("HTTP_COOKIE", "; ".join("%s=%s" % pair for pair in jar.items())))
        for name, value in _pairs(headers):
            env.append(("HTTP_" + name.upper().replace("-", "_"), value))
        env.extend(self.variables.items())
        return env

    def _event(self, method, query, body, env):
        """The event trvk builds (events/request_event): its parameters in
        its order, 'post' the body whole, 'env0' last."""
        self._return_id = self._return_id % 0x7FFF + 1
        event = wire.Event(wire.kKindEvent, wire.kRequestClass, wire.kRequestId, self._return_id)
        variables = dict(reversed(env))  # the first of a name, as a lookup finds it
        get = lambda name: _bytes(variables.get(name, ""))
        entries = [_bytes("%s=%s" % pair) for pair in env]
        texts = [
            (wire.keyEnvironment, b"%%".join(entries)),
            (wire.keyCopyright, b""),
            (wire.keyVersion, b"trvk.testing " + __version__.encode()),
            (wire.keyServerName, get("SERVER_NAME")),
            (wire.keyServerAddress, get("SERVER_ADDR")),
            (wire.keyCookie, get("HTTP_COOKIE")),
            (wire.keyHost, get("HTTP_HOST")),
            (wire.keyUserAgent, get("HTTP_USER_AGENT")),
            (wire.keyProtocol, get("SERVER_PROTOCOL")),
            (wire.keyServerPort, get("SERVER_PORT")),
            (wire.keyContentType, get("CONTENT_TYPE")),
            (wire.keyMethod, _bytes(method)),
            (wire.keyPathInfo, get("PATH_INFO")),
            (wire.keyRemotePort, get("REMOTE_PORT")),
            (wire.keyRemoteAddress, get("REMOTE_ADDR")),
            (wire.keySearchText, _bytes(query)),
            (wire.keyReferer, get("HTTP_REFERER")),
            (wire.keyClientAddress, get("REMOTE_HOST") or get("REMOTE_ADDR")),
            # Every body the request carries (CONTENT_LENGTH above 0).
            (wire.keyPostText, body),
            (wire.keyEnvironmentEntries, b"".join(e + b"\0" for e in entries)),
        ]
        for keyword, data in texts:
            assert event.put(keyword, wire.typeChar, data) == noErr, "the request is too large"
        # As trvk in CGI mode asks an application that offers streams: a
        # streamed answer comes in parts, which the client collects.
        streams = self.streams
        if streams is None:
            streams = bool(getattr(self.application, "streams", False))
        if streams:
            event.put(keyTakesParts, wire.typeTrue, b"")
        return event

    def _response(self, reply):
        response = TestResponse()
        errn, errs = reply.param(wire.keyErrorNumber), reply.param(wire.keyErrorString)
        if errn is not None:
            response.error_code = struct.unpack(">i", errn.data)[0]
        if errs is not None:
            response.error_message = errs.data.decode("utf-8", "replace")
        direct = reply.param(wire.keyDirectObject)
        if direct is None and errn is not None:
            # The handler said it failed: the application's own fault.
            raw = _error_page(kMsgNoResult, 500, "Internal Server Error")
        elif direct is None:
            raw = _error_page(kMsgNoResult)
        elif direct.type in (wire.typeChar, wire.typeUTF8Text, wire.typeScript):
            raw = _relay(direct.data)
        elif direct.type in (wire.typeSInt16, wire.typeSInt32, wire.typeSInt64):
            raw = _relay(str(int.from_bytes(direct.data, "big", signed=True)).encode())
        else:
            raw = _relay(direct.data)
        _read(raw, response)
        self._keep_cookies(response)
        return response

    def _keep_cookies(self, response):
        for line in response.set_cookies:
            pair, _, attributes = line.partition(";")
            name, equals, value = pair.partition("=")
            if not equals:
                continue
            name, value = name.strip(), value.strip()
            for attribute in attributes.split(";"):
                key, _, number = attribute.strip().partition("=")
                if key.lower() == "max-age" and number.lstrip("-").isdigit() and int(number) <= 0:
                    value = ""
            if value:
                self.cookies[name] = value
            else:
                self.cookies.pop(name, None)


def _multipart(fields, files):
    boundary = "----trvk" + uuid.uuid4().hex
    parts = []
    for name, value in fields:
        parts.append(b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                     % (boundary.encode(), _bytes(name), _bytes(value)))
    for name, upload in _pairs(files):
        filename, content = upload[0], upload[1]
        ctype = upload[2] if len(upload) > 2 else "application/octet-stream"
        parts.append(b'--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                     b"Content-Type: %s\r\n\r\n%s\r\n"
                     % (boundary.encode(), _bytes(name), _bytes(filename), _bytes(ctype),
                        _bytes(content)))
    parts.append(b"--%s--\r\n" % boundary.encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary
