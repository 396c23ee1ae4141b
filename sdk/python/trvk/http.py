"""What a web application reads from a request and answers with.

    def handle(request):
        name = request.args.get("name", "you")        # ?name=Ada&tag=a&tag=b
        tags = request.args.all("tag")
        if "session" not in request.cookies:
            return redirect("/App.acgi/login")
        return json_response({"hello": name, "tags": tags})

Request gains (through RequestHelpers): args, form, files, cookies,
headers, json(), path, application_path, beside_application(). The answers: json_response, redirect
(redirect_location), html,
plain_text, and Response.set_cookie. Texts decoded from escapes are UTF-8,
a byte that is no UTF-8 read as U+FFFD.
"""

import collections.abc
import functools
import html as _html
import json as _json
import os
import urllib.parse

# Fields (and parts) a request is read for; the rest of a query is dropped,
# a body with more is refused.
kMaxFields = 1000
# RFC 2046 caps a boundary at 70 characters.
kMaxBoundaryLength = 70
# A browser's part header block is two or three short lines.
kMaxPartHeaderBytes = 16 * 1024
# A JSON document nested deeper than this is refused.
kMaxJsonDepth = 256

kBundlePathVariable = "TRVK_BUNDLE_PATH"


class FormError(ValueError):
    """A body that is no form this reads: the text says why."""


class Fields(collections.abc.Mapping):
    """Fields in the order they came, a name as often as it was sent.

    As a mapping it gives the first value of each name (fields["a"],
    fields.get("a", default), "a" in fields); all(name) gives every value
    and pairs every (name, value) in order."""

    def __init__(self, pairs=()):
        self.pairs = list(pairs)

    def __getitem__(self, name):
        for key, value in self.pairs:
            if key == name:
                return value
        raise KeyError(name)

    def __iter__(self):
        return iter(dict.fromkeys(key for key, _ in self.pairs))

    def __len__(self):
        return len(dict.fromkeys(key for key, _ in self.pairs))

    def all(self, name):
        return [value for key, value in self.pairs if key == name]

    def __repr__(self):
        return "Fields(%r)" % (self.pairs,)


class Headers(collections.abc.Mapping):
    """Request headers by name in any letter case ("user-agent" reads
    HTTP_USER_AGENT; Content-Type and Content-Length read CONTENT_TYPE and
    CONTENT_LENGTH). Iterating gives the names spelled back from the
    variables: HTTP_X_FORWARDED_FOR is X-Forwarded-For."""

    def __init__(self, environment):
        self._values = {}
        for name, value in environment:
            if name.startswith("HTTP_") and len(name) > 5:
                key = name[5:]
            elif name in ("CONTENT_TYPE", "CONTENT_LENGTH"):
                key = name
            else:
                continue
            self._values.setdefault(key, value)

    @staticmethod
    def _key(name):
        return name.upper().replace("-", "_")

    def __getitem__(self, name):
        if not isinstance(name, str) or not _is_token(name):
            raise KeyError(name)
        return self._values[self._key(name)]

    def __iter__(self):
        return ("-".join(w.capitalize() for w in key.split("_")) for key in self._values)

    def __len__(self):
        return len(self._values)


class UploadedFile:
    """One file of a multipart/form-data body: the field's name, the file
    name as the browser sent it ("" when no file was chosen), its
    Content-Type and its bytes."""

    def __init__(self, name, filename, content_type, data):
        self.name = name
        self.filename = filename
        self.content_type = content_type
        self.data = data

    def __repr__(self):
        return "UploadedFile(%r, %r, %d bytes)" % (self.name, self.filename, len(self.data))


_kSeparators = set('()<>@,;:\\"/[]?={} \t')


def _is_token(text):
    return bool(text) and all(0x20 < ord(c) < 0x7F and c not in _kSeparators for c in text)


def decode_form_text(text):
    """'+' and %XY decoded, as UTF-8; a '%' without two hex digits is kept."""
    return urllib.parse.unquote_plus(text, encoding="utf-8", errors="replace")


def parse_urlencoded(text, limit=None):
    """Fields from an urlencoded text: items split at '&' (an empty one is
    skipped), each "name=value" or a bare "name", both decoded. More than
    kMaxFields raise FormError, or are dropped past limit when given."""
    pairs = []
    for item in text.split("&"):
        if not item:
            continue
        if len(pairs) >= kMaxFields:
            if limit is not None:
                break
            raise FormError("the form has more than %d fields" % kMaxFields)
        name, _, value = item.partition("=")
        pairs.append((decode_form_text(name), decode_form_text(value)))
    return Fields(pairs)


def _media_type(content_type):
    kind, _, rest = content_type.partition(";")
    return kind.strip(" \t").lower(), rest


def _header_params(text):
    """[(name, value)] of "; a=1; b="x y"" (a quoted value ends at the next
    quote: browsers send a quote in a name as %22)."""
    params = []
    while text:
        text = text.lstrip(" \t")
        if not text:
            break
        if text[0] == ";":
            text = text[1:]
            continue
        cut = min((i for i in (text.find("="), text.find(";")) if i >= 0), default=len(text))
        name = text[:cut].strip(" \t")
        if cut == len(text) or text[cut] == ";":
            params.append((name, ""))
            text = text[cut:]
            continue
        text = text[cut + 1:].lstrip(" \t")
        if text.startswith('"'):
            close = text.find('"', 1)
            if close < 0:
                raise FormError("a quoted value in a part's header has no closing quote")
            params.append((name, text[1:close]))
            text = text[close + 1:]
        else:
            end = text.find(";")
            end = len(text) if end < 0 else end
            params.append((name, text[:end].strip(" \t")))
            text = text[end:]
    return params


def _param(params, name):
    for key, value in params:
        if key.lower() == name:
            return value
    return None


def multipart_boundary(content_type):
    """The boundary of a multipart Content-Type, unquoted; FormError when
    it is missing, empty or longer than kMaxBoundaryLength."""
    try:
        boundary = _param(_header_params(_media_type(content_type)[1]), "boundary")
    except FormError:
        raise FormError("the Content-Type's boundary has no closing quote") from None
    if not boundary:
        raise FormError("the multipart Content-Type names no boundary")
    if len(boundary) > kMaxBoundaryLength:
        raise FormError("the multipart boundary is longer than %d characters" % kMaxBoundaryLength)
    return boundary


def _text(data):
    return data.decode("utf-8", "replace")


def parse_multipart(body, boundary):
    """(Fields, Fields of UploadedFile) from a multipart/form-data body:

        [preamble CRLF] "--" B [blanks] CRLF, header lines, CRLF, content,
        CRLF "--" B ... and at the close CRLF "--" B "--" [anything].

    Each part needs "Content-Disposition: form-data; name=..."; one with a
    filename parameter is a file. FormError for anything else."""
    if not boundary:
        raise FormError("the multipart Content-Type names no boundary")
    delimiter = b"--" + boundary.encode("utf-8", "surrogateescape")
    inner = b"\r\n" + delimiter
    if body.startswith(delimiter):
        pos = 0
    else:
        pos = body.find(inner)
        if pos < 0:
            raise FormError("the form data holds no boundary line")
        pos += 2
    fields, files = [], []
    while True:
        pos += len(delimiter)
        if body[pos:pos + 2] == b"--":
            return Fields(fields), Fields(files)
        while body[pos:pos + 1] in (b" ", b"\t"):
            pos += 1
        if body[pos:pos + 2] != b"\r\n":
            raise FormError("a boundary line of the form data does not end in CR LF")
        pos += 2
        if body[pos:pos + 2] == b"\r\n":
            headers, start = b"", pos + 2
        else:
            window = body[pos:pos + kMaxPartHeaderBytes + 4]
            end = window.find(b"\r\n\r\n")
            if end < 0:
                raise FormError("a part's header block is longer than %d bytes" % kMaxPartHeaderBytes
                                if len(window) > kMaxPartHeaderBytes
                                else "the form data ends inside a part's header block")
            headers, start = window[:end + 2], pos + end + 4
        following = body.find(inner, start)
        if following < 0:
            raise FormError("the form data ends before its closing boundary")
        if len(fields) + len(files) >= kMaxFields:
            raise FormError("the form has more than %d fields" % kMaxFields)
        _add_part(headers, body[start:following], fields, files)
        pos = following + 2


def _add_part(headers, content, fields, files):
    disposition, ctype = None, ""
    for line in headers.split(b"\r\n")[:-1] if headers else []:
        name, colon, value = _text(line).partition(":")
        if not colon:
            raise FormError("a part's header line has no colon")
        name, value = name.strip(" \t").lower(), value.strip(" \t")
        if name == "content-disposition":
            disposition = value
        elif name == "content-type":
            ctype = value
    if disposition is None:
        raise FormError("a part of the form has no Content-Disposition")
    kind, rest = _media_type(disposition)
    if kind != "form-data":
        raise FormError("a part of the form is not form-data")
    params = _header_params(rest)
    name = _param(params, "name")
    if name is None:
        raise FormError("a part of the form has no name")
    filename = _param(params, "filename")
    if filename is None:
        fields.append((name, _text(content)))
    else:
        files.append((name, UploadedFile(name, filename, ctype, bytes(content))))


def parse_form_body(content_type, body):
    """(Fields, Fields of UploadedFile) from a body, urlencoded or
    multipart/form-data as content_type says; FormError for any other."""
    kind = _media_type(content_type)[0]
    if kind == "application/x-www-form-urlencoded":
        return parse_urlencoded(_text(body)), Fields()
    if kind == "multipart/form-data":
        return parse_multipart(body, multipart_boundary(content_type))
    if not content_type:
        raise FormError("the form was sent without a Content-Type")
    raise FormError('the form was sent as "%s", which is neither urlencoded nor '
                    'multipart/form-data' % content_type)


def parse_cookies(header):
    """The Cookie header's pairs, in order: split at ';', blanks around names
    and values dropped, a value in double quotes without them; a pair
    without '=' or with an empty name is skipped. Values are not decoded."""
    pairs = []
    for item in header.split(";"):
        name, equals, value = item.partition("=")
        name, value = name.strip(" \t"), value.strip(" \t")
        if not equals or not name:
            continue
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = value[1:-1]
        if len(pairs) >= kMaxFields:
            break
        pairs.append((name, value))
    return Fields(pairs)


def _segments(path):
    return [s for s in path.split("/") if s]


def _after_segments(path, count):
    at = 0
    for _ in range(count):
        while at < len(path) and path[at] == "/":
            at += 1
        slash = path.find("/", at)
        at = len(path) if slash < 0 else slash
    return path[at:]


def path_below_application(request_path, bundle_path):
    """The request path below the application: /items/3 for
    /shop/App.acgi/items/3, "" for /shop/App.acgi itself. The application's
    part is the longest leading part of request_path whose segments end
    bundle_path; when none does (the file was reached through a link of
    another name), the first leading part ending in a segment holding
    ".acgi" in any letter case; when there is none either, all of it ("")."""
    asked, own = _segments(request_path), _segments(bundle_path or "")
    for k in range(min(len(asked), len(own)), 0, -1):
        if asked[:k] == own[len(own) - k:]:
            return _after_segments(request_path, k)
    for k, segment in enumerate(asked):
        if ".acgi" in segment.lower():
            return _after_segments(request_path, k + 1)
    return ""


def path_leads_to_application(request_path, bundle_path):
    """Whether request_path leads to the application at bundle_path
    through its own path: some leading part of it has the segments that
    end bundle_path ("/App.acgi", "/shop/App.acgi/items/3" for
    /var/www/shop/App.acgi). "/connect.trvk", "/connectNR.trvk",
    "/preset.trvk", "/Other.acgi/App.acgi" and an empty path do not; nor
    does any path for an empty bundle_path."""
    asked, own = _segments(request_path), _segments(bundle_path or "")
    return any(asked[:k] == own[len(own) - k:] for k in range(min(len(asked), len(own)), 0, -1))


def came_through_own_path(request, bundle_path):
    """Whether request came through the application's own path: its request
    path (PATH_INFO, the 'scnm' parameter, as every shipped deploy file sets
    it to the whole URL path; SCRIPT_NAME and PATH_INFO together under a
    server that set none of its own) leads to bundle_path. A request through
    connect.trvk or connectNR.trvk with appName, or through a config file,
    names that file instead (Application's own_path_only)."""
    if request.path_info:
        return path_leads_to_application(request.path_info, bundle_path)
    environ = request.environ
    return path_leads_to_application(environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", ""),
                                     bundle_path)


def _bundle_path():
    try:
        return os.environ[kBundlePathVariable]
    except KeyError:
        return ""


# The last request path _split_request_path took apart, and its parts: a
# resident application is mostly asked for the same few paths.
_last_split = (None, None, ("", ""))


def _split_request_path(request_path, bundle_path):
    """(the application's own part, the part below it) of request_path, as
    Request.application_path and Request.path give them."""
    global _last_split
    last = _last_split
    if last[0] == request_path and last[1] == bundle_path:
        return last[2]
    below = path_below_application(request_path, bundle_path)
    own = request_path[:len(request_path) - len(below)] if below else request_path
    # Links and redirects lead back here: "//host/App.acgi" (or "/\\host",
    # which browsers read the same way) would lead to another host.
    while len(own) > 1 and own[0] == "/" and own[1] in "/\\":
        own = own[1:]
    parts = (own, below)
    _last_split = (request_path, bundle_path, parts)
    return parts


# What a URL path keeps as it stands besides letters and digits.
_kept_in_path = "-._~!$&'()*+,;=:@/"


# The last folder beside_application_path encoded, and what it gave: a
# resident application asks for the same one at every request.
_last_folder = (None, "")
_kKeptInPath = frozenset(_kept_in_path)


def _folder_url(folder):
    """The folder of beside_application_path, percent-encoded, with its one
    leading "/" and a closing one (just "/" for none)."""
    global _last_folder
    last = _last_folder
    if last[0] == folder:
        return last[1]
    raw = folder.lstrip("/").encode("utf-8", "surrogateescape")
    encoded = "".join(chr(b) if (chr(b).isascii() and chr(b).isalnum()) or chr(b) in _kKeptInPath
                      else "%%%02X" % b for b in raw)
    url = "/" + encoded + ("/" if encoded and not encoded.endswith("/") else "")
    _last_folder = (folder, url)
    return url


def beside_application_path(application_path, name):
    """The URL path of name in the folder that holds the application, for a
    page's links to the files beside it (a stylesheet): "/shop/style.css"
    for "style.css" and /shop/App.acgi, however deep below the application
    the request goes. The folder is percent-encoded (every byte but letters,
    digits, "-._~!$&'()*+,;=:@" and "/") and starts with one "/" only, so
    that no request path makes it name another host ("//host", or "/\\host",
    which a browser reads as that); name is appended as it stands. Put it
    in HTML through html.escape."""
    slash = application_path.rfind("/")
    return _folder_url(application_path[:slash] if slash >= 0 else "") + name


def _is_json_type(content_type):
    kind = _media_type(content_type)[0]
    return kind == "application/json" or ("/" in kind and kind.endswith("+json"))


def _depth(text):
    """How deep brackets nest in a JSON text (strings skipped)."""
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


def parse_json(data):
    """One JSON document from bytes or text; ValueError (with the reason)
    when it is none or nests deeper than kMaxJsonDepth."""
    text = data.decode("utf-8", "replace") if isinstance(data, (bytes, bytearray)) else data
    if not text.strip():
        raise ValueError("the body is empty, not JSON")
    if _depth(text) > kMaxJsonDepth:
        raise ValueError("the JSON is nested deeper than %d levels" % kMaxJsonDepth)
    try:
        return _json.loads(text)
    except ValueError as e:
        raise ValueError("the body is not well-formed JSON: %s" % e) from None


class RequestHelpers:
    """The parsed views of a Request; each is worked out on first use."""

    @functools.cached_property
    def args(self):
        """The query's fields (past kMaxFields the rest is dropped)."""
        return parse_urlencoded(self.query, limit=kMaxFields)

    @functools.cached_property
    def _form_and_files(self):
        if not self.body and _media_type(self.content_type)[0] not in (
                "application/x-www-form-urlencoded", "multipart/form-data"):
            return parse_urlencoded(self.query), Fields()
        return parse_form_body(self.content_type, bytes(self.body))

    @property
    def form(self):
        """The form's fields: the body's, urlencoded or multipart as its
        Content-Type says, or without a body (a GET form) the query's.
        FormError for a malformed body or one of another type."""
        return self._form_and_files[0]

    @property
    def files(self):
        """The uploaded files of a multipart body by field name
        (UploadedFile); FormError as for form."""
        return self._form_and_files[1]

    @functools.cached_property
    def cookies(self):
        return parse_cookies(self.cookie)

    @functools.cached_property
    def headers(self):
        return Headers(self.environment)

    def json(self):
        """The body as JSON. ValueError when it was not sent as
        application/json (or another +json type: a cross-site HTML form can
        post any text as text/plain, and must not reach a JSON API that way),
        or is no JSON."""
        if not _is_json_type(self.content_type):
            raise ValueError('the body was sent as "%s", not as application/json'
                             % self.content_type if self.content_type
                             else "the body was sent without a Content-Type, not as JSON")
        return parse_json(bytes(self.body))

    @property
    def path(self):
        """The request path below the application (path_below_application
        with TRVK_BUNDLE_PATH)."""
        return _split_request_path(self.path_info, _bundle_path())[1]

    @property
    def application_path(self):
        """The application's own part of the request path, what path leaves
        off ("/shop/App.acgi"): where its links and redirects lead back to."""
        return _split_request_path(self.path_info, _bundle_path())[0]

    def beside_application(self, name):
        """The URL path of name beside the application
        (beside_application_path): "/shop/style.css" for "style.css"."""
        return beside_application_path(self.application_path, name)


# ---------------------------------------------------------------- answering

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


_app_module = None


def _app():
    """trvk.app, for Response (app imports this module first, so it is
    looked up once, on the first answer, rather than at every call)."""
    global _app_module
    if _app_module is None:
        from . import app
        _app_module = app
    return _app_module


def json_response(value, status=200, headers=()):
    """value as JSON (json.dumps, UTF-8), Content-Type: application/json."""
    Response = _app().Response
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
    (502) rather than a redirect."""
    Response = _app().Response
    try:
        kept = redirect_location(location, allow_other_host)
    except ValueError as e:
        raise _app().ResponseError(str(e)) from None
    target = _html.escape(kept)
    response = Response('<p>This page has moved to <a href="%s">%s</a>.</p>\n' % (target, target),
                        status=status, content_type="text/html; charset=utf-8")
    response.header("Location", kept)
    for name, value in (headers.items() if hasattr(headers, "items") else headers):
        response.header(name, value)
    return response


def html(body, status=200, headers=()):
    """A page, text/html; charset=utf-8, with any status."""
    app = _app()
    return app.Response(body, status=status, headers=headers, content_type=app.kDefaultContentType)


def plain_text(body, status=200, headers=()):
    """Plain text, text/plain; charset=utf-8."""
    return _app().Response(body, status=status, headers=headers,
                           content_type="text/plain; charset=utf-8")
