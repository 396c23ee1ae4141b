# upload.py, upload.acgi for Flask: an upload form, saved under a safe name.
#   GET / (the form), POST / (multipart/form-data, the field "file")
import os

from flask import Flask, abort, render_template, request
from werkzeug.utils import secure_filename

UPLOADS = "/var/lib/flask-uploads"
app = Flask(__name__)
app.config["MAX_CONTENT_LENGTH"] = 8 << 20  # larger: 413 Content Too Large


@app.get("/")
def form():
    return render_template("upload.html")


@app.post("/")
def upload():
    file = request.files.get("file")
    if file is None or not secure_filename(file.filename):
        abort(400, "choose a file to upload")
    path = os.path.join(UPLOADS, secure_filename(file.filename))
    if os.path.exists(path):
        abort(409, "a file of that name is there already")
    file.save(path)
    return render_template("uploaded.html", name=os.path.basename(path), size=os.path.getsize(path))
