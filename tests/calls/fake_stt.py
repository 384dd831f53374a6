#!/usr/bin/python3
# A stand-in for korvel-stt whose behaviour the test chooses through
# environment variables:
#   FAKE_STT_CHECK  answer to --check: ok | no | no-why | silent | garbage
#   FAKE_STT_RUN    a run without arguments:
#     results   one partial and one final result line per second of audio
#               read, an unreadable line after the first final, and a last
#               final at the end of input; then exit 0
#     exit      read 10 chunks, print an error line and exit 1
#     stuck     never read the input
#     slow-start  read nothing for FAKE_STT_START seconds (default 2: a
#               busy machine starting the program), then as results
#     pause     as results, but once the first second of audio is read,
#               read nothing for FAKE_STT_PAUSE seconds (default 1): the
#               program not scheduled for a while on a busy machine
#     slow      read a chunk every 100 ms: a fifth of live speed, for ever
#     deaf      read everything, then stay after the end of input
#     behind    as results, but every line comes FAKE_STT_BEHIND seconds
#               (default 3) after the audio it answers: a program a busy
#               machine slowed down, which still works through its input
#               after the input has ended
#   FAKE_STT_CHECKS a file to which every check appends the scheduling policy
#                   it runs under ("batch" or "other")
#   FAKE_STT_LAST   the text of the last final line (default "last words")
#   FAKE_STT_PIDS   a file to which every run appends its process id
import json
import os
import select
import sys
import time

CHUNK = 640
SECOND = 32000


def say(obj):
    sys.stdout.write(obj if isinstance(obj, str) else json.dumps(obj))
    sys.stdout.write("\n")
    sys.stdout.flush()


def check():
    checks = os.environ.get("FAKE_STT_CHECKS")
    if checks:
        with open(checks, "a") as f:
            f.write("batch\n" if os.sched_getscheduler(0) == os.SCHED_BATCH else "other\n")
    mode = os.environ.get("FAKE_STT_CHECK", "ok")
    if mode == "ok":
        say({"ok": True})
    elif mode == "no":
        say({"ok": False, "why": "English is not supported on this computer"})
    elif mode == "no-why":
        say({"ok": False, "why": None})
    elif mode == "silent":
        time.sleep(8)
    else:
        say("not json at all")


def read_all(stream, limit=None):
    total = 0
    while limit is None or total < limit:
        block = stream.read1(CHUNK) if hasattr(stream, "read1") else stream.read(CHUNK)
        if not block:
            break
        total += len(block)
        yield total


def last_words():
    return os.environ.get("FAKE_STT_LAST", "last words")


def behind():
    """As results, each line printed `delay` seconds after its audio came."""
    delay = float(os.environ.get("FAKE_STT_BEHIND", "3"))
    due = []  # (monotonic time, line), in order
    done_ms = 0
    n = 0
    total = 0
    reading = True
    while reading or due:
        now = time.monotonic()
        while due and due[0][0] <= now:
            say(due.pop(0)[1])
        wait = max(0.0, due[0][0] - now) if due else None
        if not reading:
            if due:
                time.sleep(wait)
            continue
        ready, _, _ = select.select([0], [], [], wait)
        if not ready:
            continue
        block = os.read(0, CHUNK * 16)
        later = time.monotonic() + delay
        if not block:
            reading = False
            due.append((later, {"text": last_words(), "final": True, "startMs": done_ms, "endMs": total // 32}))
            continue
        total += len(block)
        while total - done_ms * 32 >= SECOND:
            start = done_ms
            done_ms += 1000
            due.append((later, {"text": "words %d" % n, "final": False, "startMs": start, "endMs": done_ms - 500}))
            due.append((later, {"text": "words %d" % n, "final": True, "startMs": start, "endMs": done_ms}))
            n += 1
    return 0


def run():
    mode = os.environ.get("FAKE_STT_RUN", "results")
    pids = os.environ.get("FAKE_STT_PIDS")
    if pids:
        with open(pids, "a") as f:
            f.write("%d\n" % os.getpid())
    stdin = sys.stdin.buffer
    if mode == "stuck":
        time.sleep(3600)
        return 0
    if mode == "slow":
        while os.read(0, CHUNK):
            time.sleep(0.1)
        return 0
    if mode == "behind":
        return behind()
    if mode == "slow-start":
        time.sleep(float(os.environ.get("FAKE_STT_START", "2")))
    if mode == "exit":
        for _ in read_all(stdin, 10 * CHUNK):
            pass
        say({"error": "the decoder gave up"})
        return 1
    if mode == "deaf":
        for _ in read_all(stdin):
            pass
        time.sleep(3600)
        return 0
    done_ms = 0
    n = 0
    total = 0
    paused = mode != "pause"
    for total in read_all(stdin):
        if not paused and total >= SECOND:
            paused = True
            time.sleep(float(os.environ.get("FAKE_STT_PAUSE", "1")))
        while total - done_ms * 32 >= SECOND:
            start = done_ms
            done_ms += 1000
            say({"text": "words %d" % n, "final": False, "startMs": start, "endMs": done_ms - 500})
            say({"text": "words %d" % n, "final": True, "startMs": start, "endMs": done_ms, "extra": 1})
            if n == 0:
                say("{broken")
            n += 1
    say({"text": last_words(), "final": True, "startMs": done_ms, "endMs": total // 32})
    return 0


if __name__ == "__main__":
    if "--check" in sys.argv[1:]:
        check()
        sys.exit(0)
    sys.exit(run())
