"""A small router: a method and a path pattern lead to a handler.

    router = Router()

    @router.get("/items/<id>")
    def item(request, id):
        return json_response(items[id])

    if __name__ == "__main__":
        run(router)

The path matched is the one below the application (request.path_below): for
/App.acgi/items/3 it is /items/3, and the application's own path is "/". A
pattern is "/" or "/"-separated segments: a literal segment matches itself
exactly, "<name>" any one non-empty segment, handed to the handler as the
keyword argument name. Routes are tried in the order they were added.

A path no route matches is answered 404; a path some route matches, but not
for this method, 405 with an Allow header naming its methods. A HEAD request
without a HEAD route of its own is answered by the GET route, without the
body.
"""

from .response import Response, WrappedReply, kDefaultContentType, text_response


def _split(path):
    """"/" is one empty segment, "/a/b" a and b: "/items/" is no "/items"."""
    return (path or "/")[1:].split("/") if (path or "/").startswith("/") else path.split("/")


def _is_param(segment):
    return len(segment) > 2 and segment[0] == "<" and segment[-1] == ">"


class Router:
    """Callable as a handler: run(router), Client(router)."""

    def __init__(self):
        self.routes = []

    def add(self, method, pattern, handler):
        """Adds a route; ValueError for a pattern that does not start with
        '/' or holds an empty or unclosed "<...>"."""
        if not pattern.startswith("/"):
            raise ValueError("the route pattern %r does not start with '/'" % pattern)
        segments = _split(pattern)
        for segment in segments:
            if ("<" in segment or ">" in segment) and not _is_param(segment):
                raise ValueError("the route pattern %r has a segment that is neither text nor a "
                                 "whole <name>" % pattern)
        self.routes.append((method, segments, handler))
        return handler

    def route(self, method, pattern):
        """A decorator: @router.route("PUT", "/items/<id>")."""
        return lambda handler: self.add(method, pattern, handler)

    def get(self, pattern):
        return self.route("GET", pattern)

    def post(self, pattern):
        return self.route("POST", pattern)

    def put(self, pattern):
        return self.route("PUT", pattern)

    def patch(self, pattern):
        return self.route("PATCH", pattern)

    def delete(self, pattern):
        return self.route("DELETE", pattern)

    def __call__(self, request):
        return self.dispatch(request, request.path_below)

    def dispatch(self, request, path):
        """Answers request as though path were the path below the application."""
        asked = _split(path)
        allowed, get = [], None
        for method, segments, handler in self.routes:
            params = _match(segments, asked)
            if params is None:
                continue
            if method == request.method:
                return handler(request, **params)
            if method == "GET" and get is None:
                get = (handler, params)
            if method not in allowed:
                allowed.append(method)
        if request.method == "HEAD" and get is not None:
            return without_body(get[0](request, **get[1]))
        if not allowed:
            return text_response("Not Found\n", status=404)
        if get is not None and "HEAD" not in allowed:
            allowed.append("HEAD")
        return text_response("Method Not Allowed\n", status=405, headers=[("Allow", ", ".join(allowed))])


def _match(segments, asked):
    if len(segments) != len(asked):
        return None
    params = {}
    for want, have in zip(segments, asked):
        if _is_param(want):
            if not have:
                return None
            params[want[1:-1]] = have
        elif want != have:
            return None
    return params


def without_body(result):
    """A handler's result with its body cut off, its header block kept (but
    for a Content-Length, which trvk then gives for what is sent)."""
    if isinstance(result, (str, bytes, bytearray, memoryview)):
        return Response(b"", content_type=kDefaultContentType)
    if isinstance(result, Response):
        result.body = b""
        result.headers = [(n, v) for n, v in result.headers if n.lower() != b"content-length"]
        return result
    if isinstance(result, WrappedReply):
        return WrappedReply(b"")
    return result
