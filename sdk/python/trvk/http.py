"""The names trvk.http has always offered, now at home in trvk.forms (the
parsers), trvk.request (the request's views and its path) and
trvk.response (the answers): imported from here they still work.

    def handle(request):
        name = request.query_args.get("name", "you")  # ?name=Ada&tag=a&tag=b
        if "session" not in request.cookies:
            return redirect("/App.acgi/login")
        return json_response({"hello": name, "tags": request.query_args.all("tag")})
"""

from .forms import (Fields, FormError, UploadedFile, decode_form_text, kMaxBoundaryLength,
                    kMaxFields, kMaxJsonDepth, kMaxPartHeaderBytes, multipart_boundary,
                    parse_cookies, parse_form_body, parse_json, parse_multipart, parse_urlencoded)
from .registry import kBundlePathVariable
from .request import (Headers, beside_application_path, came_through_own_path,
                      path_below_application, path_leads_to_application)
from .response import (cookie_header, html, html_response, json_response, plain_text, redirect,
                       redirect_location, text_response)

__all__ = [
    "Fields", "FormError", "UploadedFile", "decode_form_text", "kMaxBoundaryLength", "kMaxFields",
    "kMaxJsonDepth", "kMaxPartHeaderBytes", "multipart_boundary", "parse_cookies",
    "parse_form_body", "parse_json", "parse_multipart", "parse_urlencoded", "kBundlePathVariable",
    "Headers", "beside_application_path", "came_through_own_path", "path_below_application",
    "path_leads_to_application", "cookie_header", "html", "json_response", "plain_text",
    "redirect", "redirect_location", "html_response", "text_response",
]
