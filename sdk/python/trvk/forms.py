"""Forms, cookies and JSON as a request carries them: the parsers behind
Request.args, form, files, cookies and json(). Texts decoded from escapes
are UTF-8, a byte that is no UTF-8 read as U+FFFD.
"""

import collections.abc
import json as _json
import urllib.parse

from .errors import BadRequest

# Fields (and parts) a request is read for; the rest of a query is dropped,
# a body with more is refused.
kMaxFields = 1000
# RFC 2046 caps a boundary at 70 characters.
kMaxBoundaryLength = 70
# A browser's part header block is two or three short lines.
kMaxPartHeaderBytes = 16 * 1024
# A JSON document nested deeper than this is refused.
kMaxJsonDepth = 256


class FormError(BadRequest):
    """A body that is no form this reads: the text says why. A ValueError;
    let go by the handler, it answers 400."""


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



class UploadedFile:
    """One file of a multipart/form-data body: the field's name, the file
    name as the browser sent it ("" when no file was chosen), its
    Content-Type and its bytes."""

    def __init__(self, name, filename, content_type, data):
        self.name = name
        self.filename = filename
        self.content_type = content_type
        self.data = data

    @property
    def size(self):
        return len(self.data)

    def save(self, path):
        """Writes the file's bytes to path (a file name, or a folder to put
        it in under secure_filename(filename)) and returns the path written.
        A new file only: FileExistsError rather than replace one; the
        name is the application's to choose, never the browser's as it
        stands (trvk.uploads.secure_filename)."""
        from .uploads import save_upload
        return save_upload(self, path)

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


def _decoded_text(data):
    """data as UTF-8, a byte that is no UTF-8 read as U+FFFD: a field's
    text, where a request's own texts keep every byte (trvk.request)."""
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
        name, colon, value = _decoded_text(line).partition(":")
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
        fields.append((name, _decoded_text(content)))
    else:
        files.append((name, UploadedFile(name, filename, ctype, bytes(content))))


def parse_form_body(content_type, body):
    """(Fields, Fields of UploadedFile) from a body, urlencoded or
    multipart/form-data as content_type says; FormError for any other."""
    kind = _media_type(content_type)[0]
    if kind == "application/x-www-form-urlencoded":
        return parse_urlencoded(_decoded_text(body)), Fields()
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
    """One JSON document from bytes or text; BadRequest (a ValueError, with
    the reason) when it is none, is no UTF-8 (RFC 8259 allows nothing
    else, and the C++ SDK refuses it too) or nests deeper than
    kMaxJsonDepth."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        try:
            text = bytes(data).decode("utf-8")
        except UnicodeDecodeError as e:
            raise BadRequest("the body is not UTF-8: byte %d is no part of a character"
                             % e.start) from None
    else:
        text = data
    if not text.strip():
        raise BadRequest("the body is empty, not JSON")
    if _depth(text) > kMaxJsonDepth:
        raise BadRequest("the JSON is nested deeper than %d levels" % kMaxJsonDepth)
    try:
        return _json.loads(text)
    except ValueError as e:
        raise BadRequest("the body is not well-formed JSON: %s" % e) from None

