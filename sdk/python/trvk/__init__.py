"""Writing a trvk application in Python.

    from trvk import run

    def handle(request):
        return "<p>Hello</p>"     # a page: 200, text/html; charset=utf-8

    if __name__ == "__main__":    # a test imports it without serving
        run(handle)

run() registers the process in trvk's runtime folder, serves the request
events trvk sends it and ends the process when asked to quit. A
trvk.request.Request reads forms, cookies, headers and JSON (parsed by
trvk.forms); trvk.response writes pages, JSON, redirects and cookies;
trvk.router leads methods and paths to handlers (with typed parameters,
url_for, error handlers, hooks, request.session: trvk.session);
trvk.errors has abort(); trvk.templates fills pages, escaped;
trvk.uploads saves files; trvk.testing sends a handler requests
in-process. See docs/python.md.
"""

# The product's version: the one in trvk's own banner ('vers').
__version__ = "1.5"
# trvk's banner, which it sends as 'vers' and writes behind "Server: " in
# every header block of its own (TRVK_VERSION_BANNER in the top
# CMakeLists.txt; tests/test_install.py holds the two equal).
kVersionBanner = "Trevisk 1.5 08/26/2010, trvk.dev"

from .app import Application, answer, run
from .codes import errAEEventFailed, errAEEventNotHandled, noErr, paramErr
from .forms import Fields, FormError, UploadedFile
from .request import Request, split_environment, split_environment_entries
from .log import write_log
from .response import (ErrorReply, Response, ResponseError, TypedReply, WrappedReply, error, html,
                       html_response, json_response, kDefaultContentType, plain_text, redirect,
                       text_response, typed, wrapped)
from .router import Router
from .errors import BadRequest, HTTPError, abort
from .session import SessionError
from .templates import Markup, TemplateError, Templates
from .uploads import secure_filename

__all__ = [
    "Application", "ErrorReply", "Request", "Response", "ResponseError", "TypedReply",
    "WrappedReply", "answer", "error", "kDefaultContentType", "run", "split_environment",
    "split_environment_entries", "typed", "wrapped", "errAEEventFailed", "errAEEventNotHandled",
    "noErr", "paramErr", "Fields", "FormError", "UploadedFile", "html", "json_response",
    "plain_text", "redirect", "Router", "html_response", "text_response", "write_log",
    "BadRequest", "HTTPError", "abort", "SessionError", "Markup", "TemplateError", "Templates",
    "secure_filename", "url_for",
]


def url_for(name, /, **params):
    """The URL path of the named route of the router answering this
    request (Router.url_for), from anywhere in a handler."""
    from .router import _current
    current = _current.get()
    if current is None:
        raise RuntimeError("url_for() outside a request a Router answers: use router.url_for")
    return current[0].url_for(name, **params)
