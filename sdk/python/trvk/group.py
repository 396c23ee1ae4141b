"""An application of several processes under one registration.

The registered process, once it listens and its entry is published, forks
its members; each serves the one listening socket with an event loop of its
own (and its own workers), and the registered process serves nothing: it
supervises them. A caller's peer check needs nothing new, since the peer a
connection finds is the process that called listen(), whichever member
accepts it.

Signals, for an operator as for the group itself:
  SIGTERM, SIGINT to the registered process: the registration goes, each
    member stops (the replies in hand are written), the process ends when
    they have.
  SIGUSR1 to the registered process: the group retires: out of the search
    at once, each member answers for the grace, then the entry goes and the
    group ends. A member that retires of itself (max_requests, 'aevt'/'rtir',
    a deploy) sends it, so one member's retiring is the group's.
  To a member: SIGTERM stops it, SIGUSR1 retires the group.

A member that crashes (any end but status 0) is forked again from the
registered process; one that lived less than kRestartPause is forked again
only that long after it ended. A member that ends with status 0 (asked to
quit, its registration gone) ends the group.
"""

import mmap
import os
import signal
import struct
import sys
import time

kMaxProcesses = 256  # as the registry's entry allows
kRestartPause = 1.0  # seconds
kRegistrationCheckInterval = 2.0  # seconds, as the loop's

# Per member: its pid, the requests it served, when it last had an event
# (time.monotonic, the same clock in every process). One writer a slot.
_kSlot = struct.Struct("<qqd")
_kSupervised = (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT, signal.SIGUSR1)
_PR_SET_PDEATHSIG = 1


def _die_with(parent):
    """Asks the kernel for SIGTERM once the registered process ends, however
    it ends; False when it has ended already."""
    try:
        import ctypes  # only a member needs it
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
    except (OSError, AttributeError):
        pass
    return os.getppid() == parent


class ProcessGroup:
    """run() forks the members; it returns in each member with its slot
    (0 and up), and in the registered process once the group has ended,
    with None."""

    def __init__(self, processes, retire_grace, idle_timeout=None):
        self.processes = processes
        self.retire_grace = retire_grace
        self.idle_timeout = idle_timeout
        self.member = None
        self.parent = 0
        self.vanished = ""
        self.failed = False  # not one member could be forked
        self._slots = None
        self._pids = []
        self._started = []
        self._restart_at = []
        self._phase = "service"
        self._grace_ends = None
        self._withdrawn = False
        self._saved_mask = None

    # --- in a member ----------------------------------------------------------

    def note_event(self, served):
        """One event came (served: a request), for the group's figures and
        its idle time."""
        offset = self.member * _kSlot.size
        pid, count, _ = _kSlot.unpack_from(self._slots, offset)
        _kSlot.pack_into(self._slots, offset, pid, count + (1 if served else 0), time.monotonic())

    def served(self):
        """The requests the group has served, every member's."""
        return sum(_kSlot.unpack_from(self._slots, i * _kSlot.size)[1]
                   for i in range(self.processes))

    def member_pids(self):
        return [pid for pid in (_kSlot.unpack_from(self._slots, i * _kSlot.size)[0]
                                for i in range(self.processes)) if pid > 0]

    def tell_group(self):
        """A member's retiring: the registered process retires them all."""
        if os.getppid() == self.parent:
            os.kill(self.parent, signal.SIGUSR1)

    def join(self, loop):
        """Hands this member's signals to loop, its own event loop."""
        signal.signal(signal.SIGTERM, lambda *_: loop.stop())
        signal.signal(signal.SIGINT, lambda *_: loop.stop())
        signal.signal(signal.SIGUSR1, lambda *_: loop.retire())
        signal.pthread_sigmask(signal.SIG_SETMASK, self._saved_mask)
        if not _die_with(self.parent):
            loop.stop()

    # --- in the registered process ------------------------------------------

    def run(self, registration):
        """registration: the published Registration the members serve."""
        self._slots = mmap.mmap(-1, _kSlot.size * self.processes)
        self.parent = os.getpid()
        self._pids = [0] * self.processes
        self._started = [0.0] * self.processes
        self._restart_at = [None] * self.processes
        sys.stdout.flush()
        sys.stderr.flush()
        self._saved_mask = signal.pthread_sigmask(signal.SIG_BLOCK, _kSupervised)
        started = 0
        for i in range(self.processes):
            pid = self._fork(i)
            if pid == 0:
                return i
            if pid > 0:
                started += 1
            else:
                self._restart_at[i] = time.monotonic() + kRestartPause
        if started == 0:
            self.failed = True
            signal.pthread_sigmask(signal.SIG_SETMASK, self._saved_mask)
            print("trvk application: cannot start its %d processes" % self.processes,
                  file=sys.stderr)
            return None
        member = self._supervise(registration)
        if member is None:
            # A member's SIGUSR1 that came as the group ended would end this
            # process once unblocked: taken now.
            while signal.sigtimedwait(_kSupervised, 0) is not None:
                pass
            signal.pthread_sigmask(signal.SIG_SETMASK, self._saved_mask)
        return member

    def _fork(self, slot):
        try:
            pid = os.fork()
        except OSError:
            return -1
        if pid == 0:
            self.member = slot
            self._pids = []
            _kSlot.pack_into(self._slots, slot * _kSlot.size, os.getpid(), 0, time.monotonic())
            return 0
        self._pids[slot] = pid
        self._started[slot] = time.monotonic()
        self._restart_at[slot] = None
        _, count, last = _kSlot.unpack_from(self._slots, slot * _kSlot.size)
        _kSlot.pack_into(self._slots, slot * _kSlot.size, pid, count, last)
        return pid

    def _signal_members(self, sig):
        for pid in self._pids:
            if pid > 0:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass

    def _retire(self, registration, now):
        """Every member first, so that none finds the index name gone while
        it still counts itself in service; then out of the search."""
        if self._phase != "service":
            return
        self._phase = "grace"
        self._grace_ends = now + self.retire_grace
        self._signal_members(signal.SIGUSR1)
        registration.retire()

    def _end(self, registration):
        self._phase = "ending"
        if not self._withdrawn:
            registration.withdraw()
            self._withdrawn = True
        self._signal_members(signal.SIGTERM)

    def _last_event(self, began):
        return max([began] + [_kSlot.unpack_from(self._slots, i * _kSlot.size)[2]
                              for i in range(self.processes)])

    def _supervise(self, registration):
        began = time.monotonic()
        next_check = began + kRegistrationCheckInterval
        while True:
            if self._phase != "service" and not any(pid > 0 for pid in self._pids):
                break
            now = time.monotonic()
            wake = now + kRegistrationCheckInterval
            if self._phase == "service":
                wake = min([wake, next_check] + [at for at in self._restart_at if at is not None])
                if self.idle_timeout is not None:
                    wake = min(wake, self._last_event(began) + self.idle_timeout)
            elif self._phase == "grace":
                wake = min(wake, self._grace_ends)
            info = signal.sigtimedwait(_kSupervised, max(wake - now, 0.0))
            sig = info.si_signo if info is not None else None
            now = time.monotonic()
            if sig in (signal.SIGTERM, signal.SIGINT):
                self._end(registration)
            elif sig == signal.SIGUSR1:
                self._retire(registration, now)
            # Signals coalesce: every member is looked at, whichever came.
            for i, pid in enumerate(self._pids):
                if pid <= 0:
                    continue
                try:
                    ended, status = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    ended, status = pid, -1
                if ended != pid:
                    continue
                self._pids[i] = 0
                _, count, last = _kSlot.unpack_from(self._slots, i * _kSlot.size)
                _kSlot.pack_into(self._slots, i * _kSlot.size, 0, count, last)
                if self._phase != "service":
                    continue
                if status == 0:
                    self._end(registration)  # it ended of itself: so does the instance
                    continue
                young = now - self._started[i] < kRestartPause
                self._restart_at[i] = now + kRestartPause if young else now
            if self._phase == "service" and now >= next_check:
                next_check = now + kRegistrationCheckInterval
                self.vanished = registration.vanished()
                if self.vanished:
                    self._end(registration)
                elif not registration.runs_current_executable():
                    self._retire(registration, now)  # a deploy replaced the file
            if (self._phase == "service" and self.idle_timeout is not None
                    and now - self._last_event(began) >= self.idle_timeout):
                self._retire(registration, now)
            if self._phase == "grace" and now >= self._grace_ends and not self._withdrawn:
                registration.withdraw()
                self._withdrawn = True
            if self._phase != "service":
                continue
            for i, at in enumerate(self._restart_at):
                if at is None or at > now:
                    continue
                pid = self._fork(i)
                if pid == 0:
                    return i
                if pid < 0:
                    self._restart_at[i] = now + kRestartPause
        if not self._withdrawn:
            registration.withdraw()
            self._withdrawn = True
        return None
