"""The runtime folder and this process's entry in the Process Manager registry.

trvk finds an application by its entry in <runtime>/apps/: a file of six
lines naming the process, its bundle path and its socket, held under a
POSIX record write lock for as long as the process is registered. The
kernel drops the lock when the process ends however it ends, so an entry
without one is dead. The steps below are the only way in that trvk's own
registry accepts; their order matters (an entry is locked before it holds
a byte, and visible only once its socket listens).

Every call returns a result code (and a reason text where a person will
want one); nothing here raises.
"""

import errno
import fcntl
import os
import stat
import time

from .codes import (bdNamErr, fnfErr, ioErr, kRuntimeFolderNotTrusted, noErr, paramErr)

kRuntimeDirVariable = "TRVK_RUNTIME_DIR"
kXdgRuntimeDirVariable = "XDG_RUNTIME_DIR"
kXdgRuntimeSubfolder = "trvk"
kBundlePathVariable = "TRVK_BUNDLE_PATH"
kNewInstanceVariable = "TRVK_NEW_INSTANCE"

kAppsFolder = "apps"
kCounterFile = "serial"
kEntryMagic = "trvk-registration 1"
# 0 to 15 stay free for {0, kNoProcess}, {0, kCurrentProcess} and their kind.
kFirstSerialNumber = 16
# The counter holds a 64-bit count in decimal and a line feed; anything
# longer is no counter we wrote, and a counter that cannot be read is never
# guessed at (a guess could hand out a number twice).
kCounterTextMax = 32
kMaxSerialNumber = (1 << 64) - 1
# sun_path of sockaddr_un, its NUL included.
kSocketPathMax = 108
# The registry refuses larger entries: two paths of PATH_MAX and the rest.
kEntrySizeMax = 3 * 4096 + 256  # three paths (bundle, socket, executable) and short lines
# apps/index/<hash>/<hex>: a link to every published entry, in the folder of
# its bundle path's hash.
kIndexFolder = "index"
# The withdrawal of the last entry of a hash removes its folder, which may
# happen between our mkdir and our link; each retry needs another such
# withdrawal in between, so this many in a row is a folder that keeps failing.
kIndexLinkAttempts = 16


def _untrusted_because(path, info):
    """Why the folder lstat found as info is not to be trusted; "" when it is."""
    if stat.S_ISLNK(info.st_mode):
        return "runtime folder %s is a symbolic link" % path
    if not stat.S_ISDIR(info.st_mode):
        return "runtime folder %s is not a directory" % path
    euid = os.geteuid()
    if info.st_uid != euid:
        return "runtime folder %s belongs to uid %d, not to uid %d" % (path, info.st_uid, euid)
    if info.st_mode & 0o077:
        return "runtime folder %s is open to group or others (mode %04o)" % (
            path, info.st_mode & 0o7777)
    return ""


def _strip_slashes(folder):
    stripped = folder.rstrip("/")
    return stripped if stripped else "/"


def _trusted_xdg_runtime_dir():
    """$XDG_RUNTIME_DIR when it names a folder that passes the checks as it
    stands (it is never created here), else None."""
    folder = os.environ.get(kXdgRuntimeDirVariable, "")
    if not folder.startswith("/"):
        return None
    folder = _strip_slashes(folder)
    try:
        info = os.lstat(folder)
    except OSError:
        return None
    return None if _untrusted_because(folder, info) else folder


def runtime_dir_path():
    """The first of $TRVK_RUNTIME_DIR when set and not empty,
    $XDG_RUNTIME_DIR/trvk when $XDG_RUNTIME_DIR is a private folder of the
    effective user, /tmp/trvk-<euid>; trailing slashes dropped. trvk chooses
    by the same rule (platform/runtime_dir.h), and hands the folder it chose
    to every application it launches in $TRVK_RUNTIME_DIR."""
    folder = os.environ.get(kRuntimeDirVariable, "")
    if not folder:
        xdg = _trusted_xdg_runtime_dir()
        if xdg is not None:
            folder = xdg + kXdgRuntimeSubfolder if xdg == "/" else xdg + "/" + kXdgRuntimeSubfolder
        else:
            folder = "/tmp/trvk-%d" % os.geteuid()
    return _strip_slashes(folder)


def check_folder(path):
    """(err, reason): makes path 0700 when absent, then requires a real
    directory of the effective user closed to group and others."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass  # made by another process a moment ago: check what is there
        except OSError as e:
            return kRuntimeFolderNotTrusted, "runtime folder %s cannot be created: %s" % (
                path, os.strerror(e.errno))
        try:
            info = os.lstat(path)
        except OSError as e:
            return kRuntimeFolderNotTrusted, "runtime folder %s: %s" % (path, os.strerror(e.errno))
    except OSError as e:
        return kRuntimeFolderNotTrusted, "runtime folder %s: %s" % (path, os.strerror(e.errno))
    why = _untrusted_because(path, info)
    return (kRuntimeFolderNotTrusted, why) if why else (noErr, "")


def open_runtime_subdir(name):
    """(err, runtime folder, sub-folder path, reason): both checked."""
    folder = runtime_dir_path()
    if not folder.startswith("/"):
        return kRuntimeFolderNotTrusted, "", "", "runtime folder %s is not an absolute path" % folder
    err, why = check_folder(folder)
    if err != noErr:
        return err, "", "", why
    sub = folder + name if folder == "/" else folder + "/" + name
    err, why = check_folder(sub)
    if err != noErr:
        return err, "", "", why
    return noErr, folder, sub, ""


def _read_all(fd, limit):
    chunks, size = [], 0
    while size <= limit:
        chunk = os.pread(fd, limit + 1 - size, size)
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def _write_all(fd, data, offset):
    view = memoryview(data)
    while view:
        done = os.pwrite(fd, view, offset)
        view = view[done:]
        offset += done


def take_serial_number(runtime):
    """(err, count): the next serial number from <runtime>/serial, taken
    under an exclusive flock so that two processes never get the same one."""
    path = runtime + "/" + kCounterFile
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    except OSError:
        return ioErr, 0
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # retried on EINTR by Python itself
        text = _read_all(fd, kCounterTextMax)
        last = kFirstSerialNumber - 1
        if text:
            digits = text[:-1]
            if (len(text) > kCounterTextMax or not text.endswith(b"\n") or not digits
                    or not digits.isdigit() or not digits.isascii()):
                return ioErr, 0
            last = max(int(digits), kFirstSerialNumber - 1)
        if last >= kMaxSerialNumber:
            return ioErr, 0
        count = last + 1
        new_text = b"%d\n" % count
        _write_all(fd, new_text, 0)
        # A counter written by hand with leading zeros could be longer than
        # the new text; what is left of it must not stay behind.
        os.ftruncate(fd, len(new_text))
        return noErr, count
    except OSError:
        return ioErr, 0
    finally:
        os.close(fd)  # releases the flock


def hex_name(count):
    """The 16 lower-case hex digits that name a serial number's files."""
    return "%016x" % count


kFnvOffsetBasis = 0xcbf29ce484222325
kFnvPrime = 0x100000001b3


def bundle_path_hash(bundle_path):
    """64-bit FNV-1a of the bundle path's bytes (str is taken in the file
    system's encoding): the hash that names an entry's folder in the index."""
    value = kFnvOffsetBasis
    for byte in os.fsencode(bundle_path):
        value = ((value ^ byte) * kFnvPrime) & 0xFFFFFFFFFFFFFFFF
    return value


def hash_folder(apps, bundle_path):
    """apps/index/<hash hex>: where the index names of a bundle path's
    entries are."""
    return "%s/%s/%016x" % (apps, kIndexFolder, bundle_path_hash(bundle_path))


def index_path(apps, count, bundle_path):
    """apps/index/<hash hex>/<hex>: the entry's second name. trvk's search by
    bundle path reads only that folder, so an entry without it is never
    found there."""
    return "%s/%s" % (hash_folder(apps, bundle_path), hex_name(count))


def _link_index(pending, apps, index):
    """True once index is a link to pending, the folders made as needed."""
    index_folder = apps + "/" + kIndexFolder
    folder = os.path.dirname(index)
    for _ in range(kIndexLinkAttempts):
        try:
            os.mkdir(index_folder, 0o700)
        except FileExistsError:
            pass
        except OSError:
            return False
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        except FileNotFoundError:
            continue  # the index folder went a moment ago
        except OSError:
            return False
        try:
            os.link(pending, index)
            return True
        except FileNotFoundError:
            continue  # the hash folder went with another entry's withdrawal
        except OSError:
            return False
    return False


def _remove_index(index):
    """Unlinks the index name and its hash folder once that is empty (rmdir
    of a folder that holds a name fails, so a registration linking into it
    keeps it)."""
    if not index:
        return
    _unlink(index)
    try:
        os.rmdir(os.path.dirname(index))
    except OSError:
        pass


def bundle_path_for_executable(executable):
    """.../Name.ext/Contents/MacOS/exe gives .../Name.ext; any other path
    stands for itself."""
    inside = "/Contents/MacOS/"
    slash = executable.rfind("/")
    if slash + 1 < len(inside) or slash + 1 == len(executable):
        return executable
    start = slash + 1 - len(inside)
    if executable[start:slash + 1] != inside:
        return executable
    bundle = executable[:start]
    name = bundle[bundle.rfind("/") + 1:]
    # Only Name.ext is a bundle folder; a bare Contents/MacOS tree is not.
    dot = name.rfind(".")
    if dot <= 0 or dot + 1 == len(name):
        return executable
    return bundle


def choose_bundle_path(explicit, script):
    """The path to register: explicit, else $TRVK_BUNDLE_PATH (set by the
    launcher), else the bundle that holds the running script."""
    if explicit:
        return explicit
    from_launcher = os.environ.get(kBundlePathVariable, "")
    if from_launcher:
        return from_launcher
    if not script:
        return ""
    return bundle_path_for_executable(os.path.realpath(script))


def _is_executable_file(path):
    try:
        st = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode) or not st.st_mode & 0o111:
        return False
    return os.access(path, os.X_OK, effective_ids=os.access in os.supports_effective_ids)


def locate_executable(app_path):
    """The file that runs for the application at app_path, as the launcher
    picks it: the file itself, or a bundle's Contents/MacOS/<stem>, else its
    only executable file. None when there is none."""
    try:
        st = os.stat(app_path)
    except OSError:
        return None
    if stat.S_ISREG(st.st_mode):
        return app_path if _is_executable_file(app_path) else None
    if not stat.S_ISDIR(st.st_mode):
        return None
    name = os.path.basename(app_path)
    dot = name.rfind(".")
    if dot <= 0 or dot + 1 == len(name):
        return None
    macos = app_path + "/Contents/MacOS"
    named = macos + "/" + name[:dot]
    if _is_executable_file(named):
        return named
    try:
        found = [macos + "/" + n for n in os.listdir(macos) if _is_executable_file(macos + "/" + n)]
    except OSError:
        return None
    return found[0] if len(found) == 1 else None


def executable_version(path):
    """(st_dev, st_ino, st_size, st_mtime_ns) of path, or None when it is
    gone; the version a registration records."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def runs_current_executable(executable, version):
    """Whether the file at executable is still of version: False once a
    deploy put another file there or changed that one. No executable
    recorded (an older entry), a file that is gone (not replaced: trvk still
    finds the instance by its path) and one that cannot be examined count
    as current."""
    if not executable or version is None:
        return True
    try:
        st = os.stat(executable)
    except OSError:
        return True
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns) == tuple(version)


class Registration:
    """This process's entry: reserve() makes it locked but invisible, the
    caller then listens on socket_path, publish() makes it visible, and
    withdraw() (or the end of the process) takes it away."""

    def __init__(self):
        self.fd = -1
        self.count = 0
        self.bundle_path = ""
        self.socket_path = ""
        self.runtime = ""
        self._pending = ""
        self._published = ""
        self._index = ""
        # (st_dev, st_ino) of the socket bound at socket_path when the entry
        # was published; None leaves the socket unchecked.
        self._socket_id = None
        # The file the application runs and its version as registered.
        self.executable = None
        self.executable_version = None
        self.retired = False
        # The process that holds the lock; a forked member of its group
        # holds a copy of this object and neither the lock nor the right to
        # end the registration.
        self.pid = 0

    @property
    def psn(self):
        """(highLongOfPSN, lowLongOfPSN)."""
        return self.count >> 32, self.count & 0xFFFFFFFF

    def reserve(self, bundle_path, version=None, takes_files=True, processes=1,
                takes_streams=False):
        """(err, reason). version: the executable's version as the process
        found it when it started (executable_version), else read now.
        takes_files: the entry offers frames of version 2 (`frames 2`).
        processes: the processes that serve the socket (`processes N` past
        1: a process group, trvk.group).
        takes_streams: it offers streamed answers (`streams 1`).
        Takes a serial number and writes the locked, pending entry. fnfErr
        when the bundle names nothing, bdNamErr for a bundle path with a line
        feed or a socket path too long for sockaddr_un,
        kRuntimeFolderNotTrusted, ioErr."""
        if self.fd >= 0 or not bundle_path:
            return paramErr, "already registered" if self.fd >= 0 else "no bundle path"
        err, runtime, apps, why = open_runtime_subdir(kAppsFolder)
        if err != noErr:
            return err, why
        try:
            bundle = os.path.realpath(bundle_path, strict=True)
        except OSError:
            return fnfErr, "bundle %s: no such file or folder" % bundle_path
        if "\n" in bundle:
            return bdNamErr, "bundle path holds a line feed"
        socket_path = "%s/%s.sock" % (apps, "0" * 16)
        if len(os.fsencode(socket_path)) >= kSocketPathMax:
            return bdNamErr, "socket path %s is too long" % socket_path
        err, count = take_serial_number(runtime)
        if err != noErr:
            return err, "the serial-number counter %s/%s cannot be read or written" % (
                runtime, kCounterFile)
        base = "%s/%s" % (apps, hex_name(count))
        pending = base + ".tmp"
        try:
            fd = os.open(pending, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
                         | os.O_NOFOLLOW, 0o600)
        except OSError as e:
            return ioErr, "cannot create %s: %s" % (pending, os.strerror(e.errno))
        socket_path = base + ".sock"
        entry = "%s\npsn %d %d\npid %d\nbundle %s\nsocket %s\nstarted %d\n" % (
            kEntryMagic, count >> 32, count & 0xFFFFFFFF, os.getpid(), bundle, socket_path,
            int(time.time()))
        executable = locate_executable(bundle)
        if executable is not None and "\n" not in executable:
            if version is None:
                version = executable_version(executable)
            if version is not None:
                entry += "executable %d %d %d %d %s\n" % (tuple(version) + (executable,))
                self.executable = executable
                self.executable_version = tuple(version)
        if takes_files:
            # The loop reads frames of version 2: large values come in
            # sealed memory files beside them.
            entry += "frames 2\n"
        if processes > 1:
            entry += "processes %d\n" % processes
        if takes_streams:
            entry += "streams 1\n"
        data = os.fsencode(entry)
        try:
            # fcntl record locking, whole file, before a byte is written: the
            # registry takes a pending entry with bytes and no lock for the
            # leftover of a dead process. (flock would be another lock.)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if len(data) > kEntrySizeMax:
                raise OSError(errno.ENAMETOOLONG, "entry too large")
            _write_all(fd, data, 0)
        except OSError as e:
            os.close(fd)
            _unlink(pending)
            return ioErr, "cannot write %s: %s" % (pending, os.strerror(e.errno or errno.EIO))
        self.fd = fd
        self.pid = os.getpid()
        self.count = count
        self.bundle_path = bundle
        self.socket_path = socket_path
        self.runtime = runtime
        self._pending = pending
        return noErr, ""

    def publish(self):
        """err: the entry becomes visible, complete and locked; the lock
        stays with the file through the rename."""
        if self.fd < 0 or not self._pending:
            return paramErr
        published = self._pending[:-len(".tmp")] + ".reg"
        # A hard link, so the same file and the same lock, made before the
        # rename so that the entry is never visible without it. trvk finds an
        # entry by its bundle path only through it: without it, no entry.
        apps = os.path.dirname(self._pending)
        index = index_path(apps, self.count, self.bundle_path)
        if not _link_index(self._pending, apps, index):
            return ioErr
        try:
            os.rename(self._pending, published)
        except OSError:
            _remove_index(index)
            return ioErr
        self._index = index
        self._pending = ""
        self._published = published
        # The caller bound socket_path before publishing: the socket there
        # is this registration's own.
        try:
            st = os.lstat(self.socket_path)
            if stat.S_ISSOCK(st.st_mode):
                self._socket_id = (st.st_dev, st.st_ino)
        except OSError:
            pass
        return noErr

    def vanished(self, with_index=True):
        """"" while callers can still reach the published entry: its entry
        file and index name are still the file this registration holds, and
        socket_path is still the socket it bound. Else why not (the runtime
        folder was deleted, say). A name that cannot be examined for another
        reason than its absence does not count as gone. A few stat calls: for
        a periodic check, not for every event. with_index=False leaves the
        index name out: a member of a process group checks that callers
        reach the socket, while the index name is the registered process's
        to remove when the group retires."""
        if self.fd < 0 or not self._published:
            return ""
        try:
            own = os.fstat(self.fd)
        except OSError:
            return ""
        names = [("entry file", self._published, (own.st_dev, own.st_ino))]
        if with_index and not self.retired:
            names.append(("index name", self._index, (own.st_dev, own.st_ino)))
        if self._socket_id is not None:
            names.append(("socket", self.socket_path, self._socket_id))
        for what, path, identity in names:
            if _names(path, identity) is False:
                return "its %s %s was removed or replaced" % (what, path)
        return ""

    def runs_current_executable(self):
        """False once a deploy replaced the file this process registered as
        running."""
        return runs_current_executable(self.executable, self.executable_version)

    def newer_version_registered(self):
        """Whether, after a deploy replaced the file this process runs, an
        instance of the file that lies there now has registered: only then
        does this one retire, so that a new version that fails to start
        leaves it serving. Reads the index folder of the bundle path and the
        entries named there (regular files only, no link followed, at most
        kEntrySizeMax bytes each); a process that is gone counts for none."""
        if self.fd < 0 or not self._published or not self.executable:
            return False
        now = executable_version(self.executable)
        if now is None or now == self.executable_version:
            return False
        folder = hash_folder(os.path.dirname(self._published), self.bundle_path)
        try:
            names = os.listdir(folder)
        except OSError:
            return False
        own = hex_name(self.count)
        try:
            own_file = os.fstat(self.fd)
        except OSError:
            return False
        for name in names:
            if name == own or len(name) != 16 or name.strip("0123456789abcdef"):
                continue
            path = folder + "/" + name
            # Closing a descriptor of this process's own entry file, under
            # any name, would drop its lock: such a name is not opened.
            try:
                item = os.lstat(path)
            except OSError:
                continue
            if (item.st_dev, item.st_ino) == (own_file.st_dev, own_file.st_ino):
                continue
            fields = _read_entry_fields(path)
            if (fields.get("bundle") == self.bundle_path
                    and _version_in(fields.get("executable", "")) == now
                    and _process_lives(fields.get("pid", ""))):
                return True
        return False

    def retire(self):
        """Withdraws the entry from the search by bundle path (its index
        name) and keeps the rest: the entry, still locked, and the socket, so
        that a caller that found the entry a moment before still reaches it.
        withdraw() removes the rest later."""
        if self.fd < 0 or not self._published or self.retired or self.pid != os.getpid():
            return
        try:
            own = os.fstat(self.fd)
            if _names(self._index, (own.st_dev, own.st_ino)):
                _remove_index(self._index)
        except OSError:
            pass
        self.retired = True

    def withdraw(self):
        """Removes the entry and the socket file and lets go of the lock:
        each name only while it still names this registration's file or
        socket, so that after the runtime folder was deleted and made anew
        nothing a later process registered under the same names is taken."""
        if self.fd < 0:
            return
        if self.pid != os.getpid():
            os.close(self.fd)  # a member's copy: the registration stays
            self.fd = -1
            return
        try:
            own = os.fstat(self.fd)
            identity = (own.st_dev, own.st_ino)
        except OSError:
            identity = None
        if identity is not None and _names(self._index, identity):
            _remove_index(self._index)
        elif self._index:
            try:
                os.rmdir(os.path.dirname(self._index))
            except OSError:
                pass
        entry = self._published or self._pending
        if identity is not None and _names(entry, identity):
            _unlink(entry)
        if self._socket_id is None or _names(self.socket_path, self._socket_id):
            _unlink(self.socket_path)
        # The only descriptor this process holds of its entry: closing any
        # other would have dropped the lock early.
        os.close(self.fd)
        self.fd = -1
        self._pending = self._published = self._index = ""
        self._socket_id = None
        self.retired = False


def _read_entry_fields(path):
    """The "<key> <value>" lines of the entry file at path as a dict; empty
    for anything but a regular file of at most kEntrySizeMax bytes."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return {}
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return {}
        data = _read_all(fd, kEntrySizeMax)
    except OSError:
        return {}
    finally:
        os.close(fd)
    if len(data) > kEntrySizeMax or not data.startswith(os.fsencode(kEntryMagic + "\n")):
        return {}
    fields = {}
    for line in os.fsdecode(data).split("\n")[1:]:
        key, _, value = line.partition(" ")
        fields.setdefault(key, value)
    return fields


def _version_in(executable_line):
    """The (st_dev, st_ino, st_size, st_mtime_ns) of an entry's executable
    line, None when it holds none."""
    parts = executable_line.split(" ", 4)
    if len(parts) < 5 or not all(p.isdigit() and p.isascii() for p in parts[:4]):
        return None
    return tuple(int(p) for p in parts[:4])


def _process_lives(pid_text):
    if not (pid_text.isdigit() and pid_text.isascii()) or int(pid_text) <= 1:
        return False
    try:
        os.kill(int(pid_text), 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's: it lives
    return True


def _names(path, identity):
    """True when path names the file of identity (st_dev, st_ino); False
    when it is gone or names another; None when it cannot be told."""
    if not path:
        return False
    try:
        st = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    except OSError:
        return None
    return (st.st_dev, st.st_ino) == identity


def _unlink(path):
    if not path:
        return
    try:
        os.unlink(path)
    except OSError:
        pass
