"""A second process driving one VectorEngine: reads JSON commands from stdin, one per line, and
writes one JSON answer per command (an exception as {"error": "<type>: <message>"}). Used by
test_multiprocess.py."""

import json
import sys

import numpy as np

import _quorvane as qv


def main():
    engine = qv.VectorEngine(sys.argv[1])
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        command, *args = json.loads(line)
        try:
            if command == "search":
                answer = engine.search(np.asarray(args[0], dtype=np.float32), k=args[1])
            elif command == "delete":
                answer = engine.delete_items(args[0], True)
            elif command == "insert":
                engine.init("insert")
                for external_id, vec in zip(*args):
                    engine.ingest(external_id, np.asarray(vec, dtype=np.float32))
                engine.finalize()
                answer = "ok"
            else:
                answer = f"unknown command {command}"
        except Exception as e:  # the test decides whether an error is right
            answer = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
