"""A Python application of several processes behind the real trvk program:
processes=N answers from N members under one registration, a crashed
member is forked again, and recycling, the retire signal and SIGTERM end
the whole group.

TRVK_BINARY names the program (the ctest registration sets it)."""

import os
import signal
import threading
import time
import unittest

from tests.test_end_to_end import Site, kPatience, needs_trvk

kGroupApp = """#!/usr/bin/python3
import os
import sys
import time
sys.path[:0] = [
    "/usr/local/lib/trvk/python",
]
from trvk import run


def handle(request):
    if request.query == "exit":
        os._exit(3)
    if request.query == "slow":
        time.sleep(0.02)
    return "pid %%d parent %%d" %% (os.getpid(), os.getppid())


if __name__ == "__main__":
    run(handle, %s)
"""


@needs_trvk
class Group(Site):
    def start(self, options):
        script = os.path.join(self.top, "group_app.py")
        with open(script, "w") as f:
            f.write(kGroupApp % options)
        self.install(script, "Group.acgi")

    def ask(self, query=""):
        """(member pid, registered pid), or None when the request failed."""
        raw = self.request("Group.acgi", query)
        body = raw.partition(b"\r\n\r\n")[2].decode(errors="replace").split()
        if len(body) != 4 or body[0] != "pid" or body[2] != "parent":
            return None
        return int(body[1]), int(body[3])

    def ask_many(self, query, clients, count):
        answers = []
        lock = threading.Lock()
        left = [count]

        def client():
            while True:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                answer = self.ask(query)
                with lock:
                    answers.append(answer)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers

    def groups(self, answers):
        self.assertNotIn(None, answers, self.logs())
        seen = {}
        for member, parent in answers:
            seen.setdefault(parent, set()).add(member)
        return seen

    def all_end(self, pids):
        return all(self.wait_gone(pid) for pid in pids)

    def test_three_processes_answer_under_one_registration(self):
        self.start("processes=3")
        seen = self.groups(self.ask_many("slow", 16, 300))
        self.assertEqual(len(seen), 1, seen)
        ((registered, members),) = seen.items()
        self.assertEqual(len(members), 3, seen)
        self.assertNotIn(registered, members)
        self.assertEqual(self.registered_pids(), [registered])
        with open(os.path.join(self.runtime, "apps", "%016x.reg" % self.serial())) as f:
            entry = f.read()
        self.assertTrue(entry.endswith("processes 3\n"), entry)

    def serial(self):
        names = [n for n in os.listdir(os.path.join(self.runtime, "apps")) if n.endswith(".reg")]
        self.assertEqual(len(names), 1, names)
        return int(names[0][:-4], 16)

    def test_a_member_that_crashes_is_forked_again(self):
        self.start("processes=2")
        first = self.ask()
        self.assertIsNotNone(first, self.logs())
        self.assertIsNone(self.ask("exit"))
        time.sleep(0.3)
        seen = self.groups(self.ask_many("slow", 8, 100))
        self.assertEqual(list(seen), [first[1]], "the same group serves on")
        self.assertEqual(len(seen[first[1]]), 2, seen)

    def test_the_whole_group_recycles_after_its_max_requests(self):
        # The group's requests count together: 40 a group, whichever member.
        self.start("processes=3, max_requests=40, retire_grace=0.5")
        seen = self.groups(self.ask_many("", 16, 400))
        self.assertGreaterEqual(len(seen), 5, seen)
        deadline = time.monotonic() + kPatience
        while len(self.registered_pids()) > 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        live = self.registered_pids()
        self.assertLessEqual(len(live), 1)
        retired = set()
        for registered, members in seen.items():
            self.assertLessEqual(len(members), 3)
            if registered not in live:
                retired |= members | {registered}
        self.assertTrue(self.all_end(retired), "a retired group left a process behind")

    def test_the_retire_signal_and_sigterm_end_the_whole_group(self):
        self.start("processes=3, retire_grace=0.3")
        for sig in (signal.SIGUSR1, signal.SIGTERM):
            with self.subTest(signal=sig):
                seen = self.groups(self.ask_many("slow", 8, 60))
                self.assertEqual(len(seen), 1, seen)
                ((registered, members),) = seen.items()
                os.kill(registered, sig)
                self.assertTrue(self.all_end(members | {registered}), "a member outlived its group")
                self.assertEqual(self.registered_pids(), [])
                member, parent = self.ask()
                self.assertNotIn(parent, members | {registered}, "a new group answers")


if __name__ == "__main__":
    unittest.main()
