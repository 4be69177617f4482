"""A store in front of the test's redis-server that answers SCAN itself, in steps of its choosing.

Every other command goes to the real server unchanged. SCAN answers come
from a list of steps (lists of key names) that the test sets: step i
answers cursor i with the cursor of step i + 1 ("0" after the last), so
that a test can make a walk meet a key twice, or fail at a given step
(an error answer, or a closed connection, as a real store may; or an
answer of another shape).
"""
from answer_proxy import CLOSE, AnswerProxy
from resp_wire import bulk


class ScanProxy(AnswerProxy):
    def __init__(self, upstream, path):
        self.steps = []
        self.fail_at = None  # (step, "error" | "close")
        self.scans = []      # the cursors asked for
        super().__init__(upstream, path, self._answer)

    def _answer(self, args):
        if args and args[0].upper() == b"SCAN":
            out = self._scan(args[1])
            return CLOSE if out is None else out
        return None

    def _scan(self, cursor):
        i = int(cursor)
        self.scans.append(i)
        if self.fail_at and self.fail_at[0] == i:
            return {"close": None, "error": b"-LOADING Redis is loading the dataset in memory\r\n",
                    "malformed": b":1\r\n"}[self.fail_at[1]]
        names = self.steps[i] if i < len(self.steps) else []
        nxt = b"%d" % (i + 1) if i + 1 < len(self.steps) else b"0"
        return b"*2\r\n" + bulk(nxt) + b"*%d\r\n" % len(names) + b"".join(bulk(n) for n in names)
