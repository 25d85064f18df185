// An owned reference to a Python object: released when the holder goes away. Every
// operation on it needs the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace korvane::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object (nullptr allowed).
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  // A new reference for the caller; the holder keeps its own.
  PyObject* new_reference() const {
    Py_XINCREF(object_);
    return object_;
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace korvane::py
