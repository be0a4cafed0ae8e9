"""A second process for the model-based test: it holds its own Collection handle and writes or
reads on command, one JSON object per line on stdin, one answer per line on stdout.

    {"cmd": "open", "path": P, "metric": M or null} -> {"ok": true}
    {"cmd": "write", "op": OP, "ids": [...], "vectors": [[...]], "dim": D, "metadata": [...]}
        -> {"started": true}, then {"ok": true} or {"ok": false, "type": T, "message": S,
           "notes": [...]}
    {"cmd": "observe", "pool": [...]}            -> {"ok": true, "len": N, "rows": {id: [...]},
                                                    "metadata": {id: {...} or null},
                                                    "stats": {...}, "needs_compaction": B}
    {"cmd": "close"}                             -> {"ok": true}

SIGINT reaches the write only while the write runs: the test sends it after "started", at a
random moment, and a KeyboardInterrupt raised anywhere inside the package's call is reported as
the write's outcome. An interrupt that lands before the call or after it returned is dropped, so
that what the answer reports is what the package reported.
"""

import json
import signal
import sys

import numpy as np

from quorvane import Collection

_armed = False


def _interrupt(signum, frame):
    if _armed:
        raise KeyboardInterrupt


def _write(col, request):
    global _armed
    op = request["op"]
    args = []
    if op in ("add", "upsert", "replace_all", "delete"):
        args.append(request["ids"])
    kwargs = {}
    if op in ("add", "upsert", "replace_all"):
        rows = np.asarray(request["vectors"], dtype=np.float32)
        args.append(rows.reshape(len(request["ids"]), request["dim"]))
        kwargs["metadata"] = request.get("metadata")
    write = getattr(col, op)  # fetched before arming: the interrupt lands in the call or after it
    _answer({"started": True})
    try:
        _armed = True
        write(*args, **kwargs)
        _armed = False
        return {"ok": True}
    except BaseException as e:  # noqa: BLE001 - every outcome is reported to the test
        _armed = False
        if isinstance(e, KeyboardInterrupt) and e.__traceback__.tb_next is None:
            # Raised in this frame: Python runs the handler once a call has returned, so this
            # interrupt came after the write returned, and is dropped as the docstring says.
            return {"ok": True}
        return {"ok": False, "type": type(e).__name__, "message": str(e),
                "notes": list(getattr(e, "__notes__", []))}


def _observe(col, pool):
    alive = [i for i in pool if i in col]
    rows, docs = col.get(alive, include=["metadata"]) if alive else ([], [])
    return {"ok": True, "len": len(col), "rows": {i: rows[n].tolist() for n, i in enumerate(alive)},
            "metadata": dict(zip(alive, docs)), "stats": col.stats(),
            "needs_compaction": col.needs_compaction}


def _answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    signal.signal(signal.SIGINT, _interrupt)
    col = None
    for line in sys.stdin:
        request = json.loads(line)
        cmd = request["cmd"]
        try:
            if cmd == "open":
                if col is not None:
                    col.close()
                metric = request.get("metric")
                col = Collection(request["path"], **({"metric": metric} if metric else {}),
                                 **request.get("params", {}))
                _answer({"ok": True})
            elif cmd == "write":
                _answer(_write(col, request))
            elif cmd == "observe":
                _answer(_observe(col, request["pool"]))
            elif cmd == "close":
                if col is not None:
                    col.close()
                col = None
                _answer({"ok": True})
        except Exception as e:  # noqa: BLE001 - a read that fails is reported, not fatal
            _answer({"ok": False, "type": type(e).__name__, "message": str(e), "notes": []})


if __name__ == "__main__":
    main()
