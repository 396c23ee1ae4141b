"""Answers for what went wrong: abort(status) from anywhere in a handler,
and the answer the SDK gives for an error status or a handler that failed.

    from trvk import abort

    def item(request, id):
        if id not in items:
            abort(404, "no such item")

An error answer comes in the form the request asked for: JSON
({"error": "Not Found", "status": 404, "message": ...}) when its Accept
header prefers application/json (or another +json type) to HTML, plain
text otherwise. A handler that raised is answered 500 "Internal Server
Error" (502 is trvk's own, for an application it could not reach or that
gave no usable answer); under the development setting the answer carries
the traceback too.
"""

import json as _json
import os

# trvk.response is imported where it is used: trvk.forms raises BadRequest,
# and trvk.response reads trvk.forms.

# The variable that turns the development setting on (trvk's own, in the
# application's environment): error answers then show the traceback.
kDevelopmentVariable = "TRVK_DEVELOPMENT"


def development_setting():
    """Whether the application's environment turns the development setting
    on: TRVK_DEVELOPMENT is exactly "1"."""
    return os.environ.get(kDevelopmentVariable) == "1"


class HTTPError(Exception):
    """An answer with an error status, raised to end the handler: abort()
    raises it, and the router's error handlers get it. status is the HTTP
    status, description a text for the client (or None), headers pairs to
    send with it (Allow for a 405), original the exception behind a 500."""

    def __init__(self, status, description=None, headers=(), original=None):
        super().__init__(description or reason_phrase(status))
        self.status = status
        self.description = description
        self.headers = list(headers.items() if hasattr(headers, "items") else headers)
        self.original = original

    @property
    def reason(self):
        return reason_phrase(self.status)


class BadRequest(HTTPError, ValueError):
    """A request the handler cannot read (a malformed form, a body that is
    no JSON): a ValueError, answered 400 when the handler lets it go."""

    def __init__(self, description=None):
        super().__init__(400, description)


def abort(status, description=None, headers=()):
    """Ends the handler with an error answer of that status (HTTPError);
    description goes to the client."""
    raise HTTPError(status, description, headers)


def reason_phrase(status):
    from .response import kReasonPhrases
    return kReasonPhrases.get(status, b"").decode("ascii")


def _accepted(accept):
    """[(media type, q)] of an Accept header; a q that is no number is 0."""
    out = []
    for item in accept.split(","):
        kind, _, params = item.partition(";")
        kind = kind.strip(" \t").lower()
        if not kind:
            continue
        q = 1.0
        for param in params.split(";"):
            name, _, value = param.partition("=")
            if name.strip(" \t").lower() == "q":
                try:
                    q = float(value.strip(" \t"))
                except ValueError:
                    q = 0.0
        out.append((kind, q))
    return out


def wants_json(request):
    """Whether the request's Accept header prefers JSON to HTML: an
    application/json or +json type with a q above that of text/html (and of
    */* when no text/html is named)."""
    best_json = best_html = 0.0
    for kind, q in _accepted(request.headers.get("Accept", "")):
        if kind == "application/json" or (kind.endswith("+json") and "/" in kind):
            best_json = max(best_json, q)
        elif kind in ("text/html", "text/*", "*/*"):
            best_html = max(best_html, q)
    return best_json > 0 and best_json > best_html


def error_response(request, status, description=None, headers=(), detail=None):
    """The SDK's answer for an error status: JSON for a request that asks
    for it, plain text otherwise ("Not Found\\n", the description and
    detail on lines below it). detail is for the development setting (a
    traceback)."""
    from .response import Response
    reason = reason_phrase(status)
    if request is not None and wants_json(request):
        value = {"error": reason or str(status), "status": status}
        if description:
            value["message"] = description
        if detail:
            value["traceback"] = detail
        body = _json.dumps(value, ensure_ascii=False).encode("utf-8", "replace")
        response = Response(body, status=status, content_type="application/json")
    else:
        text = "".join(line + "\n" for line in (reason or str(status), description) if line)
        if detail:
            text += "\n" + detail
        response = Response(text.encode("utf-8", "replace"), status=status,
                            content_type="text/plain; charset=utf-8")
    for name, value in headers:
        response.header(name, value)
    return response


def http_error_response(request, error):
    """error_response for an HTTPError."""
    return error_response(request, error.status, error.description, error.headers)


def failure_response(request, exception, development=None):
    """The 500 answer for a handler that raised exception; the traceback
    comes along under the development setting (development, or
    TRVK_DEVELOPMENT=1 when it is None)."""
    if development is None:
        development = development_setting()
    detail = None
    if development:
        import traceback  # only a failure needs it
        detail = "".join(traceback.format_exception(type(exception), exception,
                                                    exception.__traceback__))
    return error_response(request, 500, None, (), detail)
