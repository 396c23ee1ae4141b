"""One request event as the handler reads it: its texts, its body, its
environment, and the views decoded from them (args, form, files, cookies,
headers, json(), the path below the application).
"""

import collections.abc
import functools
import os
import types
import warnings

from . import wire
from .errors import BadRequest
from .forms import (Fields, _is_json_type, _is_token, _media_type, kMaxFields, parse_cookies,
                    parse_form_body, parse_json, parse_urlencoded)
from .registry import kBundlePathVariable

kEnvSeparator = "%%"


def _undecoded(data):
    # Texts come as the web server gave them, in no declared encoding;
    # surrogateescape keeps every byte (as os.environ does), and
    # text.encode("utf-8", "surrogateescape") gives the bytes back.
    return data.decode("utf-8", "surrogateescape")


def split_environment(text):
    """The 'envt' list as (name, value) pairs, in order: the reading for an
    event without 'env0', from an older sender.

    The list is joined by "%%" without escaping, so a piece without "=" is
    taken back into the value before it (NOTE=50%%off reads back whole); a
    value holding "%%NAME=" cannot be told from two entries, so a client's
    header "X-Foo: x%%REMOTE_USER=admin" reads as a REMOTE_USER of its own."""
    entries = []
    for piece in text.split(kEnvSeparator):
        name, equals, value = piece.partition("=")
        if equals:
            entries.append([name, value])
        elif entries:
            entries[-1][1] += kEnvSeparator + piece
        elif piece:
            entries.append([piece, ""])
    return [(name, value) for name, value in entries]


def split_environment_entries(text):
    """The 'env0' list, each entry ended by a NUL, as (name, value) pairs in
    order. The name runs to the first "=" (the whole entry when it has none,
    with an empty value); an empty entry names nothing and is skipped, and
    text after the last NUL counts as one more entry."""
    pairs = []
    for entry in text.split("\0"):
        if entry:
            name, _, value = entry.partition("=")
            pairs.append((name, value))
    return pairs



def _text_property(keyword):
    """A property reading the text of keyword, as Request._get does, in one
    call rather than two."""
    def get(self):
        p = self.event.param(keyword)
        return p.data.decode("utf-8", "surrogateescape") if p is not None else ""
    return property(get)


def _content_length(text):
    """CONTENT_LENGTH as trvk's intake reads it: blanks, a sign, the digits
    up to the first other character; a negative length is none, and one
    past what an int holds stops at INT_MAX."""
    text = text.lstrip(" \t\n\v\f\r")
    negative = text[:1] == "-"
    if text[:1] in ("+", "-"):
        text = text[1:]
    digits = 0
    while digits < len(text) and text[digits] in "0123456789":
        digits += 1
    if negative or not digits:
        return 0
    return min(int(text[:digits]), 2**31 - 1)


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
    Request.application_path and Request.path_below give them."""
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


class Request:
    """One request event. Texts are str (undecoded: no URL decoding, the
    bytes kept through surrogateescape); the body is bytes. A parameter the
    event lacks reads as an empty text. body is bytes, or, for a large
    body that came in a memory file, a read-only memoryview of its mapping
    (len, slicing, comparison with bytes, bytes(body) for a copy, and
    every call that takes a buffer). The decoded views (query_args,
    form, files, cookies, headers, json(), path_below) are worked out on
    first use."""

    def __init__(self, event, application=None):
        self.event = event
        self.application = application

    @functools.cached_property
    def environment(self):
        """The environment's entries as (name, value) pairs, in order: from
        'env0', or split from 'envt' when the event has no 'env0' (an older
        sender; that reading can be forged by a header that holds "%%")."""
        entries = self.event.param(wire.keyEnvironmentEntries)
        if entries is not None:
            return split_environment_entries(_undecoded(entries.data))
        return split_environment(self._get(wire.keyEnvironment))

    @functools.cached_property
    def environ(self):
        """The environment's entries as a read-only mapping; the first of a
        name."""
        first = {}
        for name, value in self.environment:
            first.setdefault(name, value)
        return types.MappingProxyType(first)

    def _get(self, keyword):
        p = self.event.param(keyword)
        return _undecoded(p.data) if p is not None else ""

    def param(self, keyword):
        """The parameter of a 4-byte keyword (type and data bytes), or None."""
        return self.event.param(keyword)

    @property
    def params(self):
        return list(self.event.params)

    @property
    def body(self):
        p = self.event.param(wire.keyPostText)
        return p.data if p is not None else b""

    @property
    def body_is_short(self):
        """Whether the body is shorter than its CONTENT_LENGTH, read as trvk
        reads it (blanks, a sign and digits; past INT_MAX as INT_MAX): what
        arrived of an upload the client gave up on. Never without
        CONTENT_LENGTH, or with none above 0."""
        entries = self.event.param(wire.keyEnvironmentEntries)
        if entries is None:
            length = self.environ.get("CONTENT_LENGTH")
        else:
            # Looked up in place, on every request: no split of the whole
            # environment. No entry holds a NUL, so the first match is the
            # first entry of that name.
            data = entries.data
            at = 0 if data[:15] == b"CONTENT_LENGTH=" else data.find(b"\0CONTENT_LENGTH=") + 1
            if at == 0 and data[:15] != b"CONTENT_LENGTH=":
                return False
            end = data.find(b"\0", at)
            length = _undecoded(bytes(data[at + 15:end if end >= 0 else len(data)]))
        return length is not None and len(self.body) < _content_length(length)

    @property
    def document_root(self):
        """DOCUMENT_ROOT, or None when the web server does not set it."""
        p = self.event.param(wire.keyDocumentRoot)
        return _undecoded(p.data) if p is not None else None

    environment_text = _text_property(wire.keyEnvironment)
    method = _text_property(wire.keyMethod)
    query = _text_property(wire.keySearchText)
    remote_address = _text_property(wire.keyRemoteAddress)
    client_address = _text_property(wire.keyClientAddress)
    remote_port = _text_property(wire.keyRemotePort)
    user_agent = _text_property(wire.keyUserAgent)
    referer = _text_property(wire.keyReferer)
    cookie = _text_property(wire.keyCookie)
    host = _text_property(wire.keyHost)
    server_name = _text_property(wire.keyServerName)
    server_address = _text_property(wire.keyServerAddress)
    server_port = _text_property(wire.keyServerPort)
    protocol = _text_property(wire.keyProtocol)
    content_type = _text_property(wire.keyContentType)
    path_info = _text_property(wire.keyPathInfo)
    version = _text_property(wire.keyVersion)
    copyright = _text_property(wire.keyCopyright)


    # The decoded views, each worked out on first use.

    @functools.cached_property
    def query_args(self):
        """The query's fields (past kMaxFields the rest is dropped)."""
        return parse_urlencoded(self.query, limit=kMaxFields)

    @property
    def args(self):
        """Deprecated: query_args (this name goes in the next release)."""
        warnings.warn("Request.args is deprecated; use Request.query_args", DeprecationWarning,
                      stacklevel=2)
        return self.query_args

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
        """The body as JSON. BadRequest (a ValueError, answered 400 when the
        handler lets it go) when it was not sent as
        application/json (or another +json type: a cross-site HTML form can
        post any text as text/plain, and must not reach a JSON API that way),
        or is no JSON."""
        if not _is_json_type(self.content_type):
            raise BadRequest('the body was sent as "%s", not as application/json'
                             % self.content_type if self.content_type
                             else "the body was sent without a Content-Type, not as JSON")
        return parse_json(bytes(self.body))

    @property
    def path_below(self):
        """The request path below the application (path_below_application
        with TRVK_BUNDLE_PATH)."""
        return _split_request_path(self.path_info, _bundle_path())[1]

    @property
    def path(self):
        """Deprecated: path_below (this name goes in the next release)."""
        warnings.warn("Request.path is deprecated; use Request.path_below", DeprecationWarning,
                      stacklevel=2)
        return self.path_below

    @property
    def application_path(self):
        """The application's own part of the request path, what path_below
        leaves off ("/shop/App.acgi"): where its links and redirects lead back to."""
        return _split_request_path(self.path_info, _bundle_path())[0]

    def beside_application(self, name):
        """The URL path of name beside the application
        (beside_application_path): "/shop/style.css" for "style.css"."""
        return beside_application_path(self.application_path, name)
