"""What a handler answers with: a page (str or bytes), a Response, or one
of the reply kinds (wrapped(), error(), typed()); and the helpers that
build the usual responses (json_response, redirect, html_response,
text_response) and their cookies.
"""

import html as _html
import json as _json
import warnings

from .forms import _is_token

# What a page returned as str or bytes is said to be.
kDefaultContentType = "text/html; charset=utf-8"


# The reason phrase by status, the same as the C++ SDK's (RFC 9110's words:
# 413 "Content Too Large", 422 "Unprocessable Content"); a status without
# one gets an empty phrase there and here. tests/test_http.py holds the two
# tables equal.
kReasonPhrases = {
    100: b"Continue", 101: b"Switching Protocols", 200: b"OK", 201: b"Created",
    202: b"Accepted", 203: b"Non-Authoritative Information", 204: b"No Content",
    205: b"Reset Content", 206: b"Partial Content", 300: b"Multiple Choices",
    301: b"Moved Permanently", 302: b"Found", 303: b"See Other", 304: b"Not Modified",
    307: b"Temporary Redirect", 308: b"Permanent Redirect", 400: b"Bad Request",
    401: b"Unauthorized", 402: b"Payment Required", 403: b"Forbidden", 404: b"Not Found",
    405: b"Method Not Allowed", 406: b"Not Acceptable", 408: b"Request Timeout",
    409: b"Conflict", 410: b"Gone", 411: b"Length Required", 412: b"Precondition Failed",
    413: b"Content Too Large", 414: b"URI Too Long", 415: b"Unsupported Media Type",
    416: b"Range Not Satisfiable", 417: b"Expectation Failed", 421: b"Misdirected Request",
    422: b"Unprocessable Content", 425: b"Too Early", 426: b"Upgrade Required",
    428: b"Precondition Required", 429: b"Too Many Requests",
    431: b"Request Header Fields Too Large", 451: b"Unavailable For Legal Reasons",
    500: b"Internal Server Error", 501: b"Not Implemented", 502: b"Bad Gateway",
    503: b"Service Unavailable", 504: b"Gateway Timeout", 505: b"HTTP Version Not Supported",
    507: b"Insufficient Storage", 511: b"Network Authentication Required",
}
# The bytes no header name holds (a blank or control byte, DEL, a colon).
_kNotInName = bytes(range(0x21)) + b"\x7f:"


class ResponseError(ValueError):
    """A part of a Response that would break its header block."""


def _bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


class Response:
    """A complete HTTP response: "HTTP/1.0 <status> <reason>", one
    "Name: value" line per header, a blank line and the body, every line
    ending in CR LF. trvk relays it as it stands and adds Content-Length
    when the headers have none.

    A part that would break the header block raises ResponseError at once
    rather than reach a client: a line break in the reason or a value, a
    header name that is empty or holds a blank, a colon or a control byte,
    a status outside 100 to 999.

    content_type, when given, is sent as the Content-Type line, ahead of
    the other headers."""

    def __init__(self, body=b"", status=200, reason=None, headers=(), content_type=None):
        if not isinstance(status, int) or not 100 <= status <= 999:
            raise ResponseError("status %r is not a number from 100 to 999" % (status,))
        if reason is None:
            reason = kReasonPhrases.get(status, b"")
        self.status = status
        self.reason = _bytes(reason)
        if b"\r" in self.reason or b"\n" in self.reason:
            raise ResponseError("the reason %r holds a line break" % (reason,))
        self.headers = []
        if content_type is not None:
            self.header("Content-Type", content_type)
        pairs = headers.items() if hasattr(headers, "items") else headers
        for name, value in pairs:
            self.header(name, value)
        self.body = _bytes(body)

    def header(self, name, value):
        """Adds a header line; returns the response, so calls chain."""
        name_bytes, value_bytes = _bytes(name), _bytes(str(value) if isinstance(value, int) else value)
        if not name_bytes or len(name_bytes.translate(None, _kNotInName)) != len(name_bytes):
            raise ResponseError("the header name %r is empty or holds a blank, a colon "
                                "or a control byte" % (name,))
        if b"\r" in value_bytes or b"\n" in value_bytes:
            raise ResponseError("the value of header %r holds a line break" % (name,))
        self.headers.append((name_bytes, value_bytes))
        return self

    def set_cookie(self, name, value, **attributes):
        """Adds a Set-Cookie header (cookie_header: max_age, path,
        domain, secure, httponly=True, samesite="Lax"); a part that would
        leave its place raises ResponseError. Returns the response."""
        try:
            return self.header("Set-Cookie", cookie_header(name, value, **attributes))
        except ResponseError:
            raise
        except ValueError as e:
            raise ResponseError(str(e)) from None

    def to_bytes(self):
        """The response as sent. A 1xx or 204 has neither a body nor a
        Content-Length (RFC 9110 forbids one), and a 304 no body: what a
        handler gave them is left out."""
        bare = self.status < 200 or self.status == 204
        lines = [b"HTTP/1.0 %d %s\r\n" % (self.status, self.reason)]
        lines += [b"%s: %s\r\n" % pair for pair in self.headers
                  if not (bare and pair[0].lower() == b"content-length")]
        lines.append(b"\r\n")
        if not (bare or self.status == 304):
            lines.append(self.body)
        return b"".join(lines)


_kPageHead = b"HTTP/1.0 200 OK\r\nContent-Type: %s\r\n\r\n" % kDefaultContentType.encode("ascii")


def _page(body):
    """A page as a complete response: its own header block comes first, so a
    body that itself starts with "HTTP" and holds a blank line is still sent
    as the body, never taken by trvk for a response."""
    return _kPageHead + body


class WrappedReply:
    """A body alone, sent as the direct object for trvk to wrap."""

    def __init__(self, body):
        self.body = body


class ErrorReply:
    """A failure answer: 'errn' = code and, when given, 'errs' = message."""

    def __init__(self, code, message=""):
        self.code = code
        self.message = message


class TypedReply:
    """A direct object of a descriptor type of one's own choosing."""

    def __init__(self, dtype, data):
        self.type = dtype
        self.data = data


def wrapped(body):
    """The body (str or bytes) alone, for trvk to wrap in its own header
    block: "HTTP/1.0 200 OK", a Server line, "Content-type: ??????",
    Content-Length. A body that itself starts with "HTTP" and holds a blank
    line is taken by trvk for a complete response."""
    return WrappedReply(body)


def error(code, message=""):
    return ErrorReply(code, message)


def typed(dtype, data):
    """typed(b"long", struct.pack(">i", 42)); trvk writes integers, 'doub'
    and booleans out as text and refuses types it cannot show."""
    return TypedReply(dtype, data)



def cookie_header(name, value, max_age=None, path=None, domain=None, secure=False,
                  httponly=True, samesite="Lax"):
    """The Set-Cookie value for name=value with its attributes; ValueError
    when a part would leave its place: a name that is no token, a value
    with a blank, a control byte, '"' (but around the whole value), ',',
    ';', '\\' or a character past ASCII, a Path or Domain with ';' or a
    control byte, a SameSite other than Strict, Lax or None, or None
    without secure (browsers drop such a cookie)."""
    if not isinstance(name, str) or not _is_token(name):
        raise ValueError("the cookie name %r is not a token" % (name,))
    value = str(value)
    bare = value[1:-1] if len(value) >= 2 and value[0] == value[-1] == '"' else value
    if any(ord(c) < 0x21 or ord(c) >= 0x7F or c in '",;\\' for c in bare):
        raise ValueError("the value of cookie %s holds a blank, a control byte, a character past "
                         "ASCII, '\"', ',', ';' or '\\'" % name)
    parts = ["%s=%s" % (name, value)]
    if max_age is not None:
        parts.append("Max-Age=%d" % int(max_age))
    for attribute, text in (("Path", path), ("Domain", domain)):
        if text:
            if any(ord(c) < 0x20 or ord(c) == 0x7F or c == ";" for c in text):
                raise ValueError("the %s of cookie %s holds ';' or a control byte" % (attribute, name))
            parts.append("%s=%s" % (attribute, text))
    if secure:
        parts.append("Secure")
    if httponly:
        parts.append("HttpOnly")
    if samesite:
        if samesite not in ("Strict", "Lax", "None"):
            raise ValueError("SameSite=%s is none of Strict, Lax and None" % samesite)
        if samesite == "None" and not secure:
            raise ValueError("cookie %s has SameSite=None without Secure" % name)
        parts.append("SameSite=" + samesite)
    return "; ".join(parts)



def json_response(value, status=200, headers=()):
    """value as JSON (json.dumps, UTF-8), Content-Type: application/json."""
    body = _json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return Response(body.encode("utf-8", "replace"), status=status, headers=headers,
                    content_type="application/json")


# The schemes a redirect never takes: their URLs run in the page.
_kScriptSchemes = ("javascript", "data", "vbscript")
_kSchemeChars = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")


def _shown(location):
    """location as a log line may show it: control bytes as \\xNN."""
    return "".join("\\x%02x" % ord(c) if ord(c) < 0x20 or c in "\x7f\\" else c for c in location)


def redirect_location(location, allow_other_host=False):
    """The Location a redirect to location sends, read as a browser reads
    it: spaces and control characters at either end dropped, every tab
    taken out, and "\\" before any "?" or "#" made "/". ValueError (with
    the reason) for a line break or another control character inside, an
    empty location, "javascript:" and "data:" (always), and, unless
    allow_other_host, any location with a scheme ("https:evil.example") or
    that starts with "//" ("//evil.example", "/\\evil.example"), which
    leads to another host. allow_other_host takes http:// and https:// URLs
    that name a host, and no other scheme, nor "//host" without one."""
    location = str(location)

    def refuse(why):
        raise ValueError('redirect to "%s" refused: %s' % (_shown(location), why))

    if "\r" in location or "\n" in location:
        refuse("it holds a line break")
    target = location.strip("".join(chr(c) for c in range(0x21))).replace("\t", "")
    if any(ord(c) < 0x20 or c == "\x7f" for c in target):
        refuse("it holds a control byte")
    cut = min((i for i in (target.find("?"), target.find("#")) if i >= 0), default=len(target))
    target = target[:cut].replace("\\", "/") + target[cut:]
    if not target:
        refuse("it is empty")
    colon = target.find(":")
    if (colon > 0 and target[0].isascii() and target[0].isalpha()
            and all(c in _kSchemeChars for c in target[1:colon])):
        scheme = target[:colon].lower()
        if scheme in _kScriptSchemes:
            refuse("a %s: URL runs in the page" % scheme)
        if not allow_other_host:
            refuse("it leads to another host (only a path of this site is allowed)")
        if scheme not in ("http", "https"):
            refuse("only http and https lead to another host")
        rest = target[colon + 1:]
        if not rest.startswith("//") or len(rest) == 2 or rest[2] in "/?#":
            refuse("a URL of another host is scheme://host/...")
        return target
    if target.startswith("//"):
        refuse("another host takes a full URL, http:// or https://" if allow_other_host
               else "it leads to another host (only a path of this site is allowed)")
    return target


def redirect(location, status=303, headers=(), allow_other_host=False):
    """"See Other" (303, or the 3xx status given) to location, with a short
    page that links there. The Location is redirect_location's: by default
    only a path of this site; allow_other_host=True also takes a full
    http:// or https:// URL of another host, for an address the application
    chose itself. A location it refuses raises ResponseError, as a header
    value with a line break does: the client gets trvk's "no result" error
    (500) rather than a redirect."""
    try:
        kept = redirect_location(location, allow_other_host)
    except ValueError as e:
        raise ResponseError(str(e)) from None
    target = _html.escape(kept)
    response = Response('<p>This page has moved to <a href="%s">%s</a>.</p>\n' % (target, target),
                        status=status, content_type="text/html; charset=utf-8")
    response.header("Location", kept)
    for name, value in (headers.items() if hasattr(headers, "items") else headers):
        response.header(name, value)
    return response


def html_response(body, status=200, headers=()):
    """A page, text/html; charset=utf-8, with any status."""
    return Response(body, status=status, headers=headers, content_type=kDefaultContentType)


def text_response(body, status=200, headers=()):
    """Plain text, text/plain; charset=utf-8."""
    return Response(body, status=status, headers=headers,
                    content_type="text/plain; charset=utf-8")


def html(body, status=200, headers=()):
    """Deprecated: html_response (this name goes in the next release)."""
    warnings.warn("trvk.html is deprecated; use trvk.html_response", DeprecationWarning,
                  stacklevel=2)
    return html_response(body, status, headers)


def plain_text(body, status=200, headers=()):
    """Deprecated: text_response (this name goes in the next release)."""
    warnings.warn("trvk.plain_text is deprecated; use trvk.text_response", DeprecationWarning,
                  stacklevel=2)
    return text_response(body, status, headers)
