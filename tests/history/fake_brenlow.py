#!/usr/bin/python3
"""A stand-in for the memory program brenlow-mcp: speaks MCP JSON-RPC, one
JSON object per line, over its standard input and output.

FAKE_BRENLOW_MODE picks the behaviour:
  normal  answers initialize and tools/call (the default)
  slow    answers tools/call only after FAKE_BRENLOW_DELAY seconds (default 30)
  silent  reads its input and never writes nor ends
  quit    ends at once without a word
Other variables:
  FAKE_BRENLOW_LOG      a file: the arguments, working folder and every line read
  FAKE_BRENLOW_RESULT   the JSON "result" of the tools/call reply
  FAKE_BRENLOW_REPLY    lines written verbatim instead of the tools/call reply, then it ends
"""
import json
import os
import sys
import time

mode = os.environ.get("FAKE_BRENLOW_MODE", "normal")
log_path = os.environ.get("FAKE_BRENLOW_LOG")


def log(text):
    if log_path:
        with open(log_path, "a") as f:
            f.write(text + "\n")


log("argv " + json.dumps(sys.argv[1:]))
log("cwd " + os.getcwd())

if mode == "quit":
    sys.exit(0)


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def noise():
    # What real servers print besides their replies: both must be skipped.
    sys.stdout.write("brenlow starting up\n")
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})


DEFAULT_RESULT = {
    "content": [{"type": "text", "text": json.dumps({
        "results": [
            {"id": "01HZX3Q4ABCDEFGHJKMNPQRSTV", "kind": "decision", "topic": "Storage",
             "body": "Use SQLite", "snippet": "sqlite"},
            {"id": "01HZX3Q4ABCDEFGHJKMNPQRSTW", "kind": "note", "topic": "Other", "body": "not a decision"},
        ],
        "connected": [
            {"id": "01HZX3Q4ABCDEFGHJKMNPQRSTV", "kind": "decision", "topic": "Again", "body": "a copy"},
            {"id": "short", "kind": "decision", "topic": "Snippet only", "body": "", "snippet": "use WAL"},
        ],
    })}]
}

for line in sys.stdin:
    log("read " + line.rstrip("\n"))
    if mode == "silent":
        continue
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method == "initialize":
        noise()
        send({"jsonrpc": "2.0", "id": message["id"],
              "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                         "serverInfo": {"name": "fake-brenlow", "version": "1"}}})
    elif method == "tools/call":
        if mode == "slow":
            time.sleep(float(os.environ.get("FAKE_BRENLOW_DELAY", "30")))
        noise()
        if "FAKE_BRENLOW_REPLY" in os.environ:
            sys.stdout.write(os.environ["FAKE_BRENLOW_REPLY"] + "\n")
            sys.stdout.flush()
            sys.exit(0)
        result = json.loads(os.environ["FAKE_BRENLOW_RESULT"]) if "FAKE_BRENLOW_RESULT" in os.environ \
            else DEFAULT_RESULT
        send({"jsonrpc": "2.0", "id": message["id"], "result": result})

if mode == "silent":
    while True:
        time.sleep(3600)
