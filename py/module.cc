// The _korvane extension module.
#include <Python.h>

namespace {

PyModuleDef korvane_module = {
    PyModuleDef_HEAD_INIT,
    "_korvane",
    "korvane engine core",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvane() {
  PyObject* module = PyModule_Create(&korvane_module);
  if (module == nullptr) return nullptr;
  PyObject* all = PyList_New(0);
  if (all == nullptr || PyModule_AddObject(module, "__all__", all) != 0) {
    Py_XDECREF(all);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
