// Failures of the disk for the test suite: SQLite's Unix layer lets a program replace the
// system calls it makes, and these replacements fail the Nth call of a kind on one file
// (open, pread, pwrite, ftruncate, unlink) with a chosen errno, once or from then on, and
// pass every other call through. Built only into the development module, with the other
// test hooks; the files the engine reads and writes itself are not affected.
#pragma once

#include <Python.h>

namespace korvane::py {

// _disk_fault_for_test(path, call, nth, errno, persistent=False): from now on, counts the
// calls of kind `call` (or of the kinds it lists, "ftruncate,unlink", counted together)
// on the file at `path` and fails the `nth` (1 = the next one; 0 fails none and only
// counts) with `errno`, and, when `persistent`, every later one too.
// Replaces the fault set before and starts the count again. Without arguments: no fault,
// and the counts start again.
PyObject* disk_fault_hook(PyObject* self, PyObject* args);

// _disk_calls_for_test() -> (calls, failed): the calls of the armed kind on its file since
// it was armed, and how many of them were failed.
PyObject* disk_calls_hook(PyObject* self, PyObject* args);

}  // namespace korvane::py
