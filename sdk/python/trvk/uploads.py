"""Uploaded files: a file name that is safe to save under, and saving.

    upload = request.files["photo"]
    name = upload.save(folder)      # folder/<secure_filename(upload.filename)>

A browser's file name is the client's text: "../../etc/passwd",
"C:\\\\boot.ini", "con", a name of dots or one past any file system's
limit. secure_filename keeps letters, digits, "_", "-" and ".", and
nothing that leads out of a folder. The upload's size limit is the
router's max_upload_bytes (trvk.router), answered 413 before the handler.
"""

import os
import re
import unicodedata

# What a saved name may hold, and how long it may be (bytes of a name on
# ext4 and most other file systems, less room for a suffix of one's own).
_kUnsafe = re.compile(r"[^A-Za-z0-9_.-]")
kMaxFilenameLength = 200
# Names Windows keeps for devices, in any letter case and with any extension:
# a file saved for a Windows share under one of them cannot be opened.
_kDeviceNames = frozenset(["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"]
                          + ["COM%d" % i for i in range(10)] + ["LPT%d" % i for i in range(10)])


def secure_filename(filename):
    """A name to save an upload under, made from the browser's filename:
    letters past ASCII taken to their plain form (or dropped), every "/"
    and "\\\\" and blank run made one "_", anything but letters, digits,
    "_", "-" and "." dropped, leading dots and "_" taken off (no hidden
    file, no ".."), a Windows device name given a "_" in front, at most
    kMaxFilenameLength bytes with the extension kept. "" when nothing is
    left: the caller then picks a name of its own."""
    text = unicodedata.normalize("NFKD", str(filename)).encode("ascii", "ignore").decode("ascii")
    text = "".join(c for c in text if c >= " " and c != "\x7f")
    text = re.sub(r"[\s/\\]+", "_", text.strip())
    text = _kUnsafe.sub("", text).lstrip("._")
    if text.split(".")[0].upper() in _kDeviceNames:
        text = "_" + text
    if len(text) > kMaxFilenameLength:
        stem, dot, extension = text.rpartition(".")
        if dot and 0 < len(extension) < 16:
            text = stem[:kMaxFilenameLength - len(extension) - 1] + "." + extension
        else:
            text = text[:kMaxFilenameLength]
    return text


def save_upload(upload, path):
    """Writes upload.data to path, or into path as secure_filename(
    upload.filename) when path is a folder, and returns the path written.
    A new file (mode 0640) only: FileExistsError rather than replace one,
    and a symbolic link at path is not followed. ValueError when the
    browser's name leaves nothing to save under."""
    path = os.fspath(path)
    if os.path.isdir(path):
        name = secure_filename(upload.filename)
        if not name:
            raise ValueError("the upload's file name %r leaves no name to save under"
                             % (upload.filename,))
        path = os.path.join(path, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o640)
    try:
        with os.fdopen(fd, "wb") as out:
            fd = -1
            out.write(upload.data)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        os.unlink(path)
        raise
    return path
