#!/usr/bin/env python3
"""When lines appear in log files, measured from the outside.

The programs' own log lines carry whole seconds only, so start-up times are
taken here instead: this polls the files every 20 ms (by default) and notes,
on the monotonic clock, when a start file appears and when each watched text
first shows up in its log. Ends when every event was seen or after the given
number of seconds. Standard library only.

  watch_logs.py --start FILE --out FILE [--seconds S] [--poll S] [--ready FILE]
                NAME=LOG:TEXT ...

The output file gets one line per event, in the order seen:
  NAME seconds=S.SSS      (S after the start file appeared)
and "missing NAME" for each event not seen in time. Exit status 0 when every
event was seen.
"""
import argparse
import os
import sys
import time


class Event:
    def __init__(self, event):
        name, sep, rest = event.partition("=")
        log, sep2, text = rest.partition(":")
        if not sep or not sep2 or not name or not log or not text:
            raise ValueError(f"event {event!r} is not NAME=LOG:TEXT")
        self.name, self.log, self.text = name, log, text
        self.seen = None


class Tail:
    """Reads what was appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""

    def new_lines(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return []
        if not data:
            return []
        data = self.partial + data
        lines = data.split("\n")
        self.partial = lines.pop()
        return lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--start", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--poll", type=float, default=0.02)
    p.add_argument("--ready")
    p.add_argument("events", nargs="+")
    args = p.parse_args()
    try:
        events = [Event(e) for e in args.events]
    except ValueError as err:
        print(f"watch_logs: {err}", file=sys.stderr)
        return 2

    tails = {e.log: Tail(e.log) for e in events}
    if args.ready:
        with open(args.ready, "w", encoding="ascii"):
            pass
    deadline = time.monotonic() + args.seconds
    start = None
    while time.monotonic() < deadline:
        now = time.monotonic()
        if start is None and os.path.exists(args.start):
            start = now
        if start is not None:
            for log, tail in tails.items():
                for line in tail.new_lines():
                    for e in events:
                        if e.seen is None and e.log == log and e.text in line:
                            e.seen = now - start
        if all(e.seen is not None for e in events):
            break
        time.sleep(args.poll)

    with open(args.out, "w", encoding="utf-8") as out:
        for e in sorted((e for e in events if e.seen is not None), key=lambda e: e.seen):
            out.write(f"{e.name} seconds={e.seen:.3f}\n")
        for e in events:
            if e.seen is None:
                out.write(f"missing {e.name}\n")
    return 0 if all(e.seen is not None for e in events) else 1


if __name__ == "__main__":
    sys.exit(main())
