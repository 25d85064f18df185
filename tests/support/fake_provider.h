// A provider child for tests: a Python script that plays one behaviour, chosen by its
// first argument, of an extractor or consolidator speaking the line protocol.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::testing {

inline constexpr const char* kFakeProviderScript = R"PY(
import json, os, sys, time

mode = sys.argv[1]
arg = sys.argv[2] if len(sys.argv) > 2 else ""
out = sys.stdout.buffer

def send(obj):
    out.write((json.dumps(obj) + "\n").encode())
    out.flush()

def ready(**extra):
    msg = {"type": "ready", "protocol": hello["protocol"], "schema_version": 1}
    msg.update(extra)
    send(msg)

if mode == "banner":
    out.write(b"starting up\n"); out.flush()
hello = json.loads(sys.stdin.readline())
if mode == "exit_at_once":
    sys.exit(0)
if mode == "silent":
    time.sleep(60); sys.exit(0)
if mode == "ready_raw":
    out.write(arg.encode() + b"\n"); out.flush()
elif mode == "fds":
    names = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            names.append(os.readlink("/proc/self/fd/" + fd))
        except OSError:
            pass  # the descriptor of the listing itself
    names.sort()
    ready(model=json.dumps(names))
elif mode == "limit":
    ready(max_docs_per_request=json.loads(arg), model=42)
elif mode == "scripted":
    script = json.load(open(arg))
    ready(**script.get("ready", {}))
else:
    ready(model="fake-1", supported_tasks=["extract", "consolidate"])
if mode == "exit_after_ready":
    sys.exit(0)
if mode == "deaf":
    time.sleep(60); sys.exit(0)

for line in sys.stdin:
    req = json.loads(line)
    rid = req["request_id"]
    if mode == "scripted":
        with open(arg + ".log", "a") as log:
            log.write(line)
        answers = script["results"]
        answer = answers[min(len(answers) - 1, int(rid.split("-")[1]))] if answers else {}
        send(dict(answer, type="result", request_id=rid))
    elif mode == "echo":
        send({"type": "result", "request_id": rid, "echo": req})
    elif mode == "padded":
        out.write(b"   " + json.dumps({"type": "result", "request_id": rid}).encode() + b"  \r\n"); out.flush()
    elif mode == "wrong_id":
        send({"type": "result", "request_id": rid + "x"})
        send({"type": "result", "request_id": rid})
    elif mode == "wrong_type":
        send({"type": "answer", "request_id": rid})
    elif mode == "malformed":
        out.write(b"{\"type\": \"result\",\n"); out.flush()
    elif mode == "bad_utf8":
        out.write(b"{\"type\": \"result\", \"request_id\": \"" + rid.encode() + b"\", \"x\": \"\xff\"}\n"); out.flush()
    elif mode == "huge_line":
        out.write(b"[" + b"1," * (10 * 1024 * 1024) + b"1]\n"); out.flush()
    elif mode == "hang":
        time.sleep(60)
    elif mode == "raw_result":
        body = open(arg, "rb").read().replace(b"REQUEST_ID", rid.encode())
        out.write(body + b"\n"); out.flush()
    elif mode == "two_values":
        out.write(b"{} {}\n"); out.flush()
)PY";

// Writes the script into `dir` and returns the command line that runs it in `mode`. In
// "scripted" mode `arg` names a JSON file {"ready": {...}, "results": [...]}: request
// req-k gets results[k] (the last one past the end), and every request line is appended to
// that file's name plus ".log". In "raw_result" mode `arg` names a file whose bytes answer
// every request, with REQUEST_ID replaced by the request's id. A "deaf" child answers the
// handshake and then never reads again.
inline std::vector<std::string> fake_provider(const TempDir& dir, const std::string& mode, const std::string& arg = "") {
  const std::string script = dir.file("fake_provider.py");
  write_file(script, kFakeProviderScript);
  std::vector<std::string> cmd{"python3", script, mode};
  if (!arg.empty()) cmd.push_back(arg);
  return cmd;
}

}  // namespace korvane::testing
