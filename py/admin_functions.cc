/*
 * Python binding for admin_configure. It binds the three arguments, converts engine, name and body
 * in that order, and builds one AdminSchemaWrite item from them. It sends that item to the
 * engine's write under the shared calling convention and returns the write receipt converted to a
 * Python object.
 */
#include "py/admin_functions.h"

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/entry_point.h"
#include "py/read_functions.h"
#include "py/result_records.h"

namespace korvane::py {

namespace {

// All three parameters are required and none treats None as omitted, so a None name or body
// reaches extract_validated_str and is rejected as not a str.
const Signature kAdminConfigure("admin_configure", {{"engine", true}, {"name", true}, {"body", true}});

// Each failed step raises its own pending error and returns null, so the first bad argument in the
// order engine, name, body is the one reported.
PyObject* admin_configure(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    auto bound = bind_arguments(kAdminConfigure, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    auto engine = engine_argument((*bound)[0].get());
    if (!engine) return std::move(engine.error()).raise_null();
    auto name = extract_validated_str((*bound)[1].get(), argument_named("name"));
    if (!name) return std::move(name.error()).raise_null();
    auto body = extract_validated_str((*bound)[2].get(), argument_named("body"));
    if (!body) return std::move(body.error()).raise_null();
    // The emptiness check runs only after both texts are converted, so an invalid body is reported
    // before an empty name.
    if (name->empty()) {
      return PendingError(ExceptionClass::ValueError, "admin.configure requires a non-empty name").raise_null();
    }
    std::vector<PreparedWrite> items{AdminSchemaWrite{std::move(*name), "latest_state", std::move(*body), "{}"}};
    // The lambda owns the items and also takes the interruption, so the write can be interrupted
    // from the main thread, and the items are destroyed without the interpreter lock.
    auto receipt = call_engine(*engine, [items = std::move(items)](Engine& e, const time::Interruption& i) { return e.write(items, i); });
    if (!receipt) return std::move(receipt.error()).raise_null();
    return write_receipt_to_py(*receipt);
  });
}

}  // namespace

// Method table entry; the docstring's "--" line marks the text signature that Python shows for the
// function.
PyMethodDef kAdminConfigureFunction = {"admin_configure", as_method(admin_configure), METH_VARARGS | METH_KEYWORDS,
    "admin_configure(engine, name, body)\n--\n\n"
    "Declares the operational collection name as a latest-state collection with the\n"
    "JSON Schema text body: the same as writing one\n"
    "{\"admin_schema\": {\"name\": name, \"kind\": \"latest_state\", \"schema_json\": body}}\n"
    "item. A record written to the collection is checked against the schema only\n"
    "when it names it ({\"op_store\": {..., \"schema_id\": name}}); a record without\n"
    "schema_id is only checked to be JSON. Returns its WriteReceipt. Raises\n"
    "ValueError for an empty name,\n"
    "SchemaValidationError for a body that is not a usable schema, ClosingError\n"
    "after close."};

}  // namespace korvane::py
