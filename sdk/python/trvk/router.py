"""The router: a method and a path pattern lead to a handler, with what a
web framework adds around it (typed parameters, URLs from route names,
error handlers, hooks, a signed cookie session, an upload size limit).

    router = Router(secret_key_file="/etc/trvk/todo.key")

    @router.route("/items/<int:id>", methods=["GET", "PUT"])
    def item(request, id):
        if id not in items:
            abort(404, "no such item")
        ...

    @router.errorhandler(404)
    def not_found(request, error):
        return json_response({"error": error.description}, status=404)

    if __name__ == "__main__":
        run(router)

The path matched is the one below the application (request.path_below): for
/App.acgi/items/3 it is /items/3, and the application's own path is "/". A
pattern is "/" or "/"-separated segments: a literal segment matches itself
exactly, "<name>" or "<str:name>" any one non-empty segment (percent-decoded), "<int:name>"
one of digits (handed over as an int), "<float:name>" a decimal number, and
"<path:name>" (last only) the rest of the path, slashes and all; each goes
to the handler as the keyword argument name. Routes are tried in the order
they were added.

A path no route matches is answered 404; a path some route matches, but not
for this method, 405 with an Allow header naming its methods. A HEAD request
without a HEAD route of its own is answered by the GET route, without the
body but with its Content-Length. abort(status) ends a handler with that
status; an exception it lets go is answered 500. Each of those answers is
the error handler's for its status when the application has one
(errorhandler), else trvk.errors' (JSON for a request that asks for it).
"""

import contextvars
import urllib.parse

from .errors import (HTTPError, development_setting, failure_response, http_error_response)
from .log import write_log
from .response import Response, ResponseError, WrappedReply, kDefaultContentType

_kConverters = {
    "str": (lambda text: text, lambda value: urllib.parse.quote(str(value), safe="")),
    "int": (lambda text: int(text) if text.isascii() and text.isdigit() else None,
            lambda value: "%d" % value),
    "float": (lambda text: _float(text), lambda value: repr(float(value))),
    "path": (lambda text: text, lambda value: urllib.parse.quote(str(value), safe="/")),
}

# The request a router is answering in this thread, for url_for without one.
_current = contextvars.ContextVar("trvk_router_request", default=None)


def _float(text):
    if not text or not all(c in "0123456789." for c in text) or text.count(".") != 1:
        return None
    return float(text)


def _split(path):
    """"/" is one empty segment, "/a/b" a and b: "/items/" is no "/items"."""
    return (path or "/")[1:].split("/") if (path or "/").startswith("/") else path.split("/")


def _is_param(segment):
    return len(segment) > 2 and segment[0] == "<" and segment[-1] == ">"


def _param(segment):
    """(converter, name) of "<name>" or "<kind:name>"; ValueError for an
    unknown kind or an empty name."""
    kind, colon, name = segment[1:-1].partition(":")
    if not colon:
        kind, name = "str", kind
    if kind not in _kConverters or not name.isidentifier():
        raise ValueError("the route segment %r is neither <name> nor <kind:name> with a kind of "
                         "%s" % (segment, ", ".join(sorted(_kConverters))))
    return kind, name


class _Route:
    def __init__(self, methods, pattern, handler, name):
        if not pattern.startswith("/"):
            raise ValueError("the route pattern %r does not start with '/'" % pattern)
        self.methods = methods
        self.pattern = pattern
        self.handler = handler
        self.name = name
        self.segments = []
        for i, segment in enumerate(_split(pattern)):
            if _is_param(segment):
                kind, param = _param(segment)
                if kind == "path" and i != len(_split(pattern)) - 1:
                    raise ValueError("the route pattern %r has <path:...> before its last "
                                     "segment" % pattern)
                self.segments.append((kind, param))
            elif "<" in segment or ">" in segment:
                raise ValueError("the route pattern %r has a segment that is neither text nor a "
                                 "whole <name>" % pattern)
            else:
                self.segments.append((None, segment))

    def match(self, asked):
        params = {}
        for i, (kind, want) in enumerate(self.segments):
            if kind == "path":
                rest = asked[i:]
                if not rest or not all(rest):
                    return None
                params[want] = "/".join(urllib.parse.unquote(s) for s in rest)
                return params
            if i >= len(asked):
                return None
            have = asked[i]
            if kind is None:
                if want != have:
                    return None
                continue
            if not have:
                return None
            value = _kConverters[kind][0](urllib.parse.unquote(have))
            if value is None:
                return None
            params[want] = value
        return params if len(asked) == len(self.segments) else None

    def build(self, params):
        """The path for params, and the ones it does not use."""
        rest = dict(params)
        parts = []
        for kind, want in self.segments:
            if kind is None:
                parts.append(want)
                continue
            if want not in rest:
                raise ValueError("url_for(%r) needs %s" % (self.name, want))
            parts.append(_kConverters[kind][1](rest.pop(want)))
        return "/" + "/".join(parts), rest


class Router:
    """Callable as a handler: run(router), Client(router).

    secret_key, secret_key_file: the keys that sign request.session (a key
    or a list of them, the first signing; a file of one key a line),
    session_cookie its cookie's name, session_max_age how long a cookie is
    accepted (trvk.session). max_upload_bytes: a request body larger than
    this is answered 413 before the handler (None: trvk's own limit).
    development: error answers carry the traceback (None: TRVK_DEVELOPMENT=1
    in the environment)."""

    def __init__(self, secret_key=None, secret_key_file=None, session_cookie="session",
                 session_max_age=None, max_upload_bytes=None, development=None):
        self.routes = []
        self.error_handlers = {}
        self.before_hooks = []
        self.after_hooks = []
        self.max_upload_bytes = max_upload_bytes
        self.development = development
        # Read when a session is first used: settable after the router is
        # made (router.secret_key_file = ...), as a test does.
        self.secret_key = secret_key
        self.secret_key_file = secret_key_file
        self.session_cookie = session_cookie
        self.session_max_age = session_max_age
        self._sessions = None

    # ------------------------------------------------------------ building

    def add(self, method, pattern, handler, name=None, methods=None):
        """Adds a route for method (or each of methods), named name (else
        the handler's __name__; url_for takes the first route of a name);
        ValueError for a pattern that does not start with '/' or holds an
        empty or unclosed "<...>" or an unknown kind."""
        methods = tuple(m.upper() for m in methods) if methods else (method,)
        name = name or getattr(handler, "__name__", None)
        self.routes.append(_Route(methods, pattern, handler, name))
        return handler

    def route(self, method_or_pattern, pattern=None, methods=None, name=None):
        """A decorator: @router.route("/items/<int:id>", methods=["GET",
        "PUT"]), or @router.route("PUT", "/items/<id>")."""
        if pattern is None:
            method, pattern = None, method_or_pattern
            methods = methods or ("GET",)
        else:
            method = method_or_pattern
        return lambda handler: self.add(method, pattern, handler, name, methods)

    def get(self, pattern, name=None):
        return self.route("GET", pattern, name=name)

    def post(self, pattern, name=None):
        return self.route("POST", pattern, name=name)

    def put(self, pattern, name=None):
        return self.route("PUT", pattern, name=name)

    def patch(self, pattern, name=None):
        return self.route("PATCH", pattern, name=name)

    def delete(self, pattern, name=None):
        return self.route("DELETE", pattern, name=name)

    def errorhandler(self, status):
        """A decorator: the handler (request, error) answers that status,
        or with status HTTPError every status that has no handler of its
        own (error a trvk.errors.HTTPError; for 500, error.original is the
        exception the handler let go, None after abort(500))."""
        def add(handler):
            self.error_handlers[status] = handler
            return handler
        return add

    def before_request(self, hook):
        """A decorator: hook(request) runs before every handler; a result
        other than None is the answer, and the handler does not run."""
        self.before_hooks.append(hook)
        return hook

    def after_request(self, hook):
        """A decorator: hook(request, response) runs on every answer that is
        a Response (a page is made one first) and returns the answer."""
        self.after_hooks.append(hook)
        return hook

    # ------------------------------------------------------------ URLs

    def url_for(self, name, /, **params):
        """The URL path of the route of that name with params (those the
        pattern does not name go in the query), below the application path
        of the request being answered ("/App.acgi/items/3"; without one,
        "/items/3"). ValueError for an unknown name or a missing param."""
        for route in self.routes:
            if route.name == name:
                path, rest = route.build(params)
                break
        else:
            raise ValueError("no route is named %r" % name)
        current = _current.get()
        request = current[1] if current is not None and current[0] is self else None
        prefix = request.application_path.rstrip("/") if request is not None else ""
        query = urllib.parse.urlencode(sorted(rest.items()), quote_via=urllib.parse.quote)
        return prefix + (path if path != "/" or not prefix else "") + ("?" + query if query else "")

    # ------------------------------------------------------------ answering

    @property
    def sessions(self):
        if self._sessions is None:
            from .session import SessionStore, kDefaultMaxAge, read_keys
            max_age = self.session_max_age
            self._sessions = SessionStore(read_keys(self.secret_key, self.secret_key_file),
                                          self.session_cookie,
                                          kDefaultMaxAge if max_age is None else max_age)
        return self._sessions

    def __call__(self, request):
        return self.dispatch(request, request.path_below)

    def dispatch(self, request, path):
        """Answers request as though path were the path below the application."""
        token = _current.set((self, request))
        store = _LazySession(self, request)
        request.__dict__["session"] = store
        try:
            try:
                result = self._answer(request, path)
            except HTTPError as e:
                result = self._error(request, e)
            except ResponseError:
                raise  # a refused response: trvk.app logs it and answers paramErr
            except Exception as e:
                result = self._failure(request, e)
            if store.opened is not None or self.after_hooks:
                result = self._finish(request, result, store)
            return result
        finally:
            _current.reset(token)

    def _answer(self, request, path):
        if (self.max_upload_bytes is not None and len(request.body) > self.max_upload_bytes):
            raise HTTPError(413, "the request's body is larger than %d bytes"
                            % self.max_upload_bytes)
        for hook in self.before_hooks:
            result = hook(request)
            if result is not None:
                return result
        asked = _split(path)
        allowed, get = [], None
        for route in self.routes:
            params = route.match(asked)
            if params is None:
                continue
            if request.method in route.methods:
                return route.handler(request, **params)
            if "GET" in route.methods and get is None:
                get = (route.handler, params)
            allowed.extend(m for m in route.methods if m not in allowed)
        if request.method == "HEAD" and get is not None:
            return without_body(get[0](request, **get[1]))
        if not allowed:
            raise HTTPError(404)
        if get is not None and "HEAD" not in allowed:
            allowed.append("HEAD")
        raise HTTPError(405, headers=[("Allow", ", ".join(allowed))])

    def _handler_for(self, status):
        return self.error_handlers.get(status, self.error_handlers.get(HTTPError))

    def _error(self, request, error):
        handler = self._handler_for(error.status)
        if handler is not None:
            try:
                return handler(request, error)
            except Exception as e:  # the error handler's own fault
                if error.status == 500:
                    _log_failure()
                    return self._fallback_failure(request, e)
                return self._failure(request, e)
        return http_error_response(request, error)

    def _failure(self, request, exception):
        _log_failure()
        if self._handler_for(500) is not None:
            return self._error(request, HTTPError(500, original=exception))
        return self._fallback_failure(request, exception)

    def _fallback_failure(self, request, exception):
        development = self.development
        if development is None:
            development = development_setting()
        return failure_response(request, exception, development)

    def _finish(self, request, result, store):
        """The session's cookie and the after hooks on the answer."""
        response = as_response(result)
        if response is None:
            if store.opened is not None and (store.opened.modified or not store.opened):
                write_log("trvk application: the session was not saved: the answer is no "
                          "Response or page")
            return result
        try:
            if store.opened is not None:
                self.sessions.save(request, store.opened, response)
            for hook in self.after_hooks:
                response = hook(request, response)
        except Exception as e:
            _log_failure()
            return self._fallback_failure(request, e)
        return response


def _log_failure():
    import traceback  # only a failure needs it
    write_log("trvk application: the handler failed\n" + traceback.format_exc())


class _LazySession:
    """request.session: opened (the cookie read and checked) on first use."""

    def __init__(self, router, request):
        self.router = router
        self.request = request
        self.opened = None

    def _open(self):
        if self.opened is None:
            self.opened = self.router.sessions.open(self.request)
        return self.opened

    def __getattr__(self, name):
        return getattr(self._open(), name)

    def __setattr__(self, name, value):
        if name in ("router", "request", "opened"):
            object.__setattr__(self, name, value)
        else:  # request.session.modified = True
            setattr(self._open(), name, value)

    def __getitem__(self, key):
        return self._open()[key]

    def __setitem__(self, key, value):
        self._open()[key] = value

    def __delitem__(self, key):
        del self._open()[key]

    def __contains__(self, key):
        return key in self._open()

    def __iter__(self):
        return iter(self._open())

    def __len__(self):
        return len(self._open())

    def __bool__(self):
        return bool(self._open())

    def __repr__(self):
        return "Session(%r)" % (dict(self._open()),)


def as_response(result):
    """result as a Response when it is one or a page (str, bytes), else
    None (a reply trvk wraps or fails)."""
    if isinstance(result, Response):
        return result
    if isinstance(result, str):
        return Response(result.encode("utf-8", "surrogateescape"),
                        content_type=kDefaultContentType)
    if isinstance(result, (bytes, bytearray, memoryview)):
        return Response(bytes(result), content_type=kDefaultContentType)
    return None


def without_body(result):
    """A handler's result with its body cut off and its header block kept,
    with the Content-Length of the body it had (what a GET would get): the
    answer to a HEAD. A body alone, for trvk to wrap, leaves an empty one."""
    response = as_response(result)
    if response is not None:
        if not any(n.lower() == b"content-length" for n, _ in response.headers):
            if not (response.status < 200 or response.status in (204, 304)):
                response.header("Content-Length", len(response.body))
        response.body = b""
        return response
    if isinstance(result, WrappedReply):
        return WrappedReply(b"")
    return result
