"""An engine that reaches a child process through fork belongs to its parent: every call on
it in the child fails at once, the child's end leaves it untouched, and the child keeps no
lock on the file. Each scenario runs in a process of its own (the test checks its exit
status and output), and orders its processes with pipes and waits, never with sleeps."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

# GCC 12's address sanitizer runtime is not fork-safe: it stores stack traces through a lock
# it does not hold across fork, so a fork while another thread allocates leaves that lock
# held in the child, whose next free (in the interpreter's own after-fork handlers as in
# ours) waits forever. The scenarios run in the plain and page-cache suites.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer runtime's allocator is not fork-safe")

# A scenario that hangs is killed after this long (generous: each takes about a second).
SCENARIO_TIMEOUT_S = 120

PRELUDE = r'''
import fcntl, gc, json, os, struct, sys
import korvane

path = sys.argv[1]
print("parent:", os.getpid(), flush=True)


def note(logical_id, source_id, text):
    return {"kind": "note", "logical_id": logical_id, "source_id": source_id, "body": json.dumps({"text": text})}


def outcome(call):
    try:
        result = call()
        return "ok" if result is None else f"ok {result}"
    except Exception as error:
        return f"{type(error).__name__}: {error}"


def fork(child):
    """Runs child() in a forked child, which then ends with status 0 (3 when child() raises);
    a SystemExit raised by child() ends the child through the interpreter's own exit."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except SystemExit:
            raise
        except BaseException as error:
            print("child failed:", type(error).__name__, error, flush=True)
            os._exit(3)
        sys.stdout.flush()
        os._exit(0)
    return pid


def child_status(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def shared_lock_holder(path):
    """The process holding a read lock on SQLite's shared-lock range of the database file."""
    fd = os.open(path, os.O_RDONLY)
    try:
        query = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0x40000002, 510, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, query))
        return None if kind == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)
'''


def run_scenario(body, db_path):
    """Runs PRELUDE + body as `python -c ... db_path` in a session of its own; returns the exit
    status and the output lines (stderr goes with a failure message)."""
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body), db_path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=SCENARIO_TIMEOUT_S)
        hung = False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the scenario and every child it forked
        out, err = proc.communicate()
        hung = True
    assert not hung, f"the scenario hung\n--- stdout\n{out}--- stderr\n{err}"
    assert proc.returncode == 0, f"--- stdout\n{out}--- stderr\n{err}"
    lines = out.splitlines()
    assert lines[0].startswith("parent: ")
    return lines[0].removeprefix("parent: "), lines[1:]


def refusal(parent):
    return (f"ClosingError: engine belongs to process {parent}, which opened it; this process inherited it "
            "through fork and must open its own engine")


def test_a_forked_childs_write_is_refused_so_erasing_its_source_keeps_the_parents_search_rows(db_path):
    parent, lines = run_scenario('''
        e = korvane.Engine.open(path)

        def child():
            print("child write:", outcome(lambda: e.write([note("c1", "child", "zebra child note")])))

        print("child status:", child_status(fork(child)))
        e.write([note("p1", "parent", "giraffe parent note")])
        print("before erasure:", len(e.search("giraffe").results))
        korvane.erase_source(e, "child")
        print("after erasure:", len(e.search("giraffe").results), korvane.read_get(e, "p1").logical_id)
        e.close()
    ''', db_path)
    assert lines == [f"child write: {refusal(parent)}", "child status: 0", "before erasure: 1", "after erasure: 1 p1"]


@pytest.mark.parametrize("ending", [
    "e.close(); sys.exit(0)",  # close, then the interpreter's exit
    "sys.exit(0)",  # the interpreter's exit drops the object
    "del e; gc.collect()",  # the object dropped, then the child ends at once
])
def test_a_forked_child_ends_cleanly_whatever_it_does_with_the_inherited_engine(db_path, ending):
    parent, lines = run_scenario(f'''
        e = korvane.Engine.open(path)
        e.write([note("p1", "parent", "giraffe parent note")])

        def child():
            global e
            {ending}

        print("child status:", child_status(fork(child)))
        e.write([note("p2", "parent", "giraffe second note")])
        print("parent:", len(e.search("giraffe").results), korvane.read_get(e, "p1").logical_id)
        e.close()
        with korvane.Engine.open(path) as again:
            print("reopened:", len(again.search("giraffe").results))
    ''', db_path)
    assert lines == ["child status: 0", "parent: 2 p1", "reopened: 2"]


def test_every_call_on_an_inherited_engine_fails_at_once_naming_the_owning_process(db_path):
    parent, lines = run_scenario('''
        e = korvane.Engine.open(path)
        e.write([note("p1", "parent", "giraffe parent note")])
        calls = {
            "read_get": lambda: korvane.read_get(e, "p1"),
            "read_list": lambda: korvane.read_list(e, "note", [], limit=10),
            "search": lambda: e.search("giraffe"),
            "search_text_only": lambda: e.search_text_only("giraffe"),
            "write": lambda: e.write([note("c1", "child", "zebra child note")]),
            "drain": lambda: e.drain(timeout_s=1.0),
            "erase_source": lambda: korvane.erase_source(e, "parent"),
            "counters": lambda: e.counters(),
            "open_report": lambda: e.open_report(),
            "with": lambda: e.__enter__(),
        }

        def child():
            for name, call in calls.items():
                print(name, outcome(call))
            print("close", outcome(e.close))

        print("child status:", child_status(fork(child)))
        print("parent:", korvane.read_get(e, "p1").logical_id)
        e.close()
    ''', db_path)
    names = ["read_get", "read_list", "search", "search_text_only", "write", "drain", "erase_source", "counters",
             "open_report", "with"]
    assert lines == [f"{name} {refusal(parent)}" for name in names] + ["close ok", "child status: 0", "parent: p1"]


def test_a_fork_pool_whose_workers_use_a_module_level_engine_gets_the_refusal(db_path):
    parent, lines = run_scenario('''
        import multiprocessing

        ENGINE = korvane.Engine.open(path)
        ENGINE.write([note("p1", "parent", "giraffe parent note")])


        def lookup(logical_id):
            return korvane.read_get(ENGINE, logical_id).logical_id


        with multiprocessing.get_context("fork").Pool(2) as pool:
            print("pool:", outcome(lambda: pool.map(lookup, ["p1", "p1"])))
        print("parent:", lookup("p1"))
        ENGINE.close()
    ''', db_path)
    assert lines == [f"pool: {refusal(parent)}", "parent: p1"]


def test_the_parent_closes_and_reopens_while_a_forked_child_lives(db_path):
    parent, lines = run_scenario('''
        e = korvane.Engine.open(path)
        e.write([note("p1", "parent", "giraffe parent note")])
        release_read, release_write = os.pipe()

        def child():
            os.close(release_write)
            os.read(release_read, 1)  # alive until the parent has reopened (or has ended)

        pid = fork(child)
        os.close(release_read)
        e.close()
        print("reopen:", outcome(lambda: korvane.read_get(korvane.Engine.open(path), "p1").logical_id))
        os.write(release_write, b"x")
        print("child status:", child_status(pid))
    ''', db_path)
    assert lines == ["reopen: ok p1", "child status: 0"]


def test_a_forked_child_opens_the_file_itself_once_the_parent_closed_it_with_locks_of_its_own(db_path):
    parent, lines = run_scenario('''
        e = korvane.Engine.open(path)
        e.write([note("p1", "parent", "giraffe parent note")])
        closed_read, closed_write = os.pipe()
        report_read, report_write = os.pipe()
        looked_read, looked_write = os.pipe()

        def child():
            for fd in (closed_write, report_read, looked_write):
                os.close(fd)
            print("child, parent open:", outcome(lambda: korvane.Engine.open(path)), flush=True)
            os.write(report_write, b"x")
            os.read(closed_read, 1)  # the parent has closed its engine
            own = korvane.Engine.open(path)
            own.write([note("c1", "child", "zebra child note")])
            print("child:", korvane.read_get(own, "p1").logical_id, len(own.search("zebra").results), flush=True)
            os.write(report_write, str(os.getpid()).encode())
            os.read(looked_read, 1)  # the parent has looked at the file's locks
            own.close()

        pid = fork(child)
        for fd in (closed_read, report_write, looked_read):
            os.close(fd)
        os.read(report_read, 1)  # the child has tried while this engine was open
        e.close()
        os.write(closed_write, b"x")
        child_pid = os.read(report_read, 32).decode()
        print("shared lock held by the child:", str(shared_lock_holder(path)) == child_pid)
        os.write(looked_write, b"x")
        print("child status:", child_status(pid))
        with korvane.Engine.open(path) as again:
            print("parent:", korvane.read_get(again, "c1").logical_id)
    ''', db_path)
    assert lines == [f"child, parent open: DatabaseLockedError: database is locked by process {parent}: "
                     f'"{db_path}" is open in an engine of process {parent}, and a database file is open in one '
                     f"engine at a time; close that engine (or let process {parent} end) to open the file here",
                     "child: p1 1", "shared lock held by the child: True", "child status: 0", "parent: c1"]
