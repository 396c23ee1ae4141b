"""Pages from templates, every value HTML-escaped unless marked safe.

    templates = Templates(__file__)          # the folder templates/ beside the script

    @router.get("/")
    def home(request):
        return templates.render("home.html", name=request.session.get("user"))

With Jinja2 installed (Debian's python3-jinja2) templates are Jinja2's,
autoescaping on for every template: {{ name }} escapes, {{ name|safe }} and
a Markup value do not, and {% for %}, {% if %}, inheritance and the rest
work as Jinja2 has them. Without it, the same files are read by a plain
fallback that knows only what a page of substitutions needs:
{{ name }} and {{ name.attr }} (an attribute, else a key), escaped;
{{ name|safe }} as it stands; {# comments #}. A template that uses more
({% ... %}, other filters) raises TemplateError saying Jinja2 is needed,
rather than render half of itself. A name not given renders as "" in both.
"""

import html
import os
import re

try:
    import jinja2
except ImportError:  # the fallback below
    jinja2 = None

try:
    from markupsafe import Markup  # Jinja2's own, when installed
except ImportError:
    class Markup(str):
        """Text that is HTML already: put in a page as it stands."""

        def __html__(self):
            return str(self)


class TemplateError(Exception):
    """A template that cannot be read or rendered; the text says why."""


def escape(value):
    """value as HTML text; a Markup (or anything with __html__) as it is."""
    if hasattr(value, "__html__"):
        return value.__html__()
    return html.escape("" if value is None else str(value), quote=True)


_kField = re.compile(r"\{\{(.*?)\}\}", re.S)
_kComment = re.compile(r"\{#.*?#\}", re.S)
_kName = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)*\Z")


def _look_up(context, dotted):
    parts = dotted.split(".")
    value = context.get(parts[0])
    for part in parts[1:]:
        if value is None:
            return None
        try:
            value = getattr(value, part)
        except AttributeError:
            try:
                value = value[int(part) if part.isdigit() else part]
            except (KeyError, IndexError, TypeError):
                return None
    return value


def render_plain(source, context, name="<string>"):
    """The fallback: source with each {{ field }} filled from context."""
    source = _kComment.sub("", source)
    if "{%" in source:
        raise TemplateError("%s uses {%% ... %%}, which needs Jinja2 (python3-jinja2)" % name)

    def field(match):
        expression = match.group(1).strip()
        dotted, bar, filter_name = (part.strip() for part in expression.partition("|"))
        if not _kName.match(dotted) or (bar and filter_name not in ("safe", "e", "escape")):
            raise TemplateError("%s: {{ %s }} needs Jinja2 (python3-jinja2); the plain "
                                "templates take {{ name }}, {{ name.attr }} and {{ name|safe }}"
                                % (name, expression))
        value = _look_up(context, dotted)
        if filter_name == "safe":
            return "" if value is None else str(value)
        return escape(value)

    return _kField.sub(field, source)


def _with_request(context):
    from .router import _current
    current = _current.get()
    if current is None:
        return context
    router, request = current
    return dict({"request": request, "session": request.session, "url_for": router.url_for},
                **context)


class Templates:
    """The templates of one folder: folder itself, or, given a file (a
    script's __file__), the folder templates/ beside it. use_jinja2: None
    takes Jinja2 when it is installed, False the plain fallback always."""

    def __init__(self, folder, use_jinja2=None):
        folder = os.path.realpath(os.fspath(folder))
        if os.path.isfile(folder):
            folder = os.path.join(os.path.dirname(folder), "templates")
        self.folder = folder
        self.jinja = None
        if use_jinja2 is None:
            use_jinja2 = jinja2 is not None
        if use_jinja2:
            if jinja2 is None:
                raise TemplateError("Jinja2 is not installed (python3-jinja2)")
            self.jinja = jinja2.Environment(loader=jinja2.FileSystemLoader(folder),
                                            autoescape=True, keep_trailing_newline=True)
        self.globals = self.jinja.globals if self.jinja is not None else {}

    def _source(self, name):
        parts = [p for p in name.replace("\\", "/").split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            raise TemplateError("the template name %r leaves the template folder" % (name,))
        try:
            with open(os.path.join(self.folder, *parts), encoding="utf-8") as f:
                return f.read()
        except OSError as e:
            raise TemplateError("cannot read the template %s: %s" % (name, e.strerror)) from None

    def render(self, name, /, **context):
        """The template of that name (a path below the folder) filled from
        context: a str, the page a handler returns. Under a Router, request,
        session and url_for are in the context too
        ({{ request.application_path }}, {{ session.user }}, and with
        Jinja2 {{ url_for("home") }})."""
        context = _with_request(context)
        if self.jinja is None:
            return render_plain(self._source(name), dict(self.globals, **context), name)
        try:
            template = self.jinja.get_template(name)
        except jinja2.TemplateNotFound:
            raise TemplateError("there is no template %s in %s" % (name, self.folder)) from None
        return template.render(**context)

    def render_string(self, source, /, **context):
        """source as a template filled from context."""
        context = _with_request(context)
        if self.jinja is None:
            return render_plain(source, dict(self.globals, **context))
        return self.jinja.from_string(source).render(**context)
