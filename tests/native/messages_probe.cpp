// A test-only extension that reaches tidewell.messages through its capsule, the way keel
// and scribe do, and exposes every table entry to the tests:
//     message(name, self, *args)   an entry of the Message table, by name
//     request(name, self, *args)   an entry of the Request table (Message slots included)
//     response(name, self, *args)  an entry of the Response table
//     function(name, *args)        an entry of the module's function table
// Results: objects as returned, truth values as bool, status entries as None. Optional
// trailing arguments may be left out (null). alloc_scratchpad returns the address as an
// int, 0 for null.
#include <cstring>

#include "capi/capi.h"
#include "tidewell/messages.h"

namespace {

// Filled in PyInit__messages_probe before the module is created; every dispatcher below reads it.
const TidewellMessagesCAPI* api = nullptr;

// Maps a status entry's int to None, or to null when negative with an exception set.
PyObject* status(int r) {
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}

// A truth entry must return -1, 0 or 1; any other value, say 2, is raised as AssertionError so the
// tests catch entries that return more than a plain truth value.
PyObject* truth(int r) {
    if (r < 0) return nullptr;
    if (r != 0 && r != 1) return PyErr_Format(PyExc_AssertionError, "truth value %d", r);
    return PyBool_FromLong(r);
}

// Reached when no entry matches both name and argument count, e.g. message("has_header", m) gives
// n = 1 and "no Message entry has_header taking 1 arguments".
PyObject* wrong(const char* table, const char* name, Py_ssize_t nargs) {
    return PyErr_Format(PyExc_LookupError, "no %s entry %s taking %zd arguments", table, name,
                        nargs);
}

// The entries of the Message table, for a table whose first member is that table.
PyObject* message_entry(const MessageMethods* t, const char* name, PyObject* const* a,
                        Py_ssize_t n) {
// The name must match and the count must be exact before the call is evaluated, so a[i] is only
// read once enough arguments are known to be present; the first matching line returns.
#define ENTRY(entry, count, call) \
    if (strcmp(name, #entry) == 0 && n == count) return call;
    ENTRY(get_headers, 2, t->get_headers(a[0], a[1]))
    ENTRY(get_first_header, 2, t->get_first_header(a[0], a[1]))
    ENTRY(get_single_header, 2, t->get_single_header(a[0], a[1]))
    ENTRY(remove_header, 2, status(t->remove_header(a[0], a[1])))
    ENTRY(_has_header, 2, truth(t->_has_header(a[0], a[1])))
    ENTRY(has_header, 2, truth(t->has_header(a[0], a[1])))
    ENTRY(_add_header, 3, status(t->_add_header(a[0], a[1], a[2])))
    ENTRY(_add_header_if_missing, 3, status(t->_add_header_if_missing(a[0], a[1], a[2])))
    ENTRY(add_header, 3, status(t->add_header(a[0], a[1], a[2])))
    ENTRY(set_header, 3, status(t->set_header(a[0], a[1], a[2])))
    ENTRY(content_type, 1, t->content_type(a[0]))
    ENTRY(_ensure_raw_headers, 1, status(t->_ensure_raw_headers(a[0])))
    ENTRY(remove_headers, 2, status(t->remove_headers(a[0], a[1])))
    ENTRY(get_headers_tuples, 2, t->get_headers_tuples(a[0], a[1]))
    ENTRY(init_prop, 3, status(t->init_prop(a[0], a[1], a[2])))
    ENTRY(with_content, 2, t->with_content(a[0], a[1]))
    ENTRY(has_body, 1, truth(t->has_body(a[0])))
    ENTRY(declares_content_type, 2, truth(t->declares_content_type(a[0], a[1])))
    ENTRY(declares_json, 1, truth(t->declares_json(a[0])))
    ENTRY(declares_xml, 1, truth(t->declares_xml(a[0])))
    return wrong("Message", name, n);
}

bool entry_name(PyObject* const* args, Py_ssize_t nargs, const char** name) {
    // The first argument must be a str naming the entry; the UTF-8 buffer returned belongs to that
    // str and lives as long as the call's arguments.
    if (nargs < 1 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "the first argument is the entry's name");
        return false;
    }
    *name = PyUnicode_AsUTF8(args[0]);
    return *name != nullptr;
}

PyObject* message(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* name;
    if (!entry_name(args, nargs, &name)) return nullptr;
    // Skipping the name leaves self as a[0] and n counting self plus the entry's own arguments.
    return message_entry(api->message, name, args + 1, nargs - 1);
}

PyObject* request(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* name;
    if (!entry_name(args, nargs, &name)) return nullptr;
    // Request's own entries are tried first; a name not found among them falls back to the Message
    // entries through t->base, so request("has_header", r, name) also works.
    const RequestMethods* t = api->request;
    PyObject* const* a = args + 1;
    Py_ssize_t n = nargs - 1;
    ENTRY(expect_100_continue, 1, truth(t->expect_100_continue(a[0])))
    ENTRY(reset, 1, status(t->reset(a[0])))
    ENTRY(get_query_param, 2, t->get_query_param(a[0], a[1], nullptr))
    ENTRY(get_query_param, 3, t->get_query_param(a[0], a[1], a[2]))
    ENTRY(get_query_params, 2, t->get_query_params(a[0], a[1]))
    if (strcmp(name, "alloc_scratchpad") == 0 && (n == 2 || n == 3)) {
        // Both conversions run before one PyErr_Occurred check, which catches a negative or
        // non-int size or alignment; an omitted alignment is 0.
        size_t size = PyLong_AsSize_t(a[1]);
        size_t alignment = n == 3 ? PyLong_AsSize_t(a[2]) : 0;
        if (PyErr_Occurred()) return nullptr;
        void* p = t->alloc_scratchpad(a[0], size, alignment);
        // The entry is expected never to raise; any exception it leaves set is replaced by
        // AssertionError.
        if (PyErr_Occurred()) return PyErr_Format(PyExc_AssertionError, "alloc_scratchpad raised");
        // The address as an int, 0 when the entry returned null.
        return PyLong_FromVoidPtr(p);
    }
    return message_entry(&t->base, name, a, n);
}

PyObject* response(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* name;
    if (!entry_name(args, nargs, &name)) return nullptr;
    // Response falls back to the Message entries the same way Request does.
    const ResponseMethods* t = api->response;
    PyObject* const* a = args + 1;
    Py_ssize_t n = nargs - 1;
    ENTRY(is_redirect, 1, truth(t->is_redirect(a[0])))
    ENTRY(reset, 1, status(t->reset(a[0])))
    return message_entry(&t->base, name, a, n);
}

PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* name;
    if (!entry_name(args, nargs, &name)) return nullptr;
    // Module functions take no self, so a[0] is their first real argument.
    const MessagesFunctions* t = api->functions;
    PyObject* const* a = args + 1;
    Py_ssize_t n = nargs - 1;
    ENTRY(ensure_bytes, 1, t->ensure_bytes(a[0]))
    ENTRY(method_without_body, 1, truth(t->method_without_body(a[0])))
    ENTRY(is_cors_request, 1, truth(t->is_cors_request(a[0])))
    ENTRY(is_cors_preflight_request, 1, truth(t->is_cors_preflight_request(a[0])))
    ENTRY(get_absolute_url_to_path, 2, t->get_absolute_url_to_path(a[0], a[1]))
    ENTRY(get_request_absolute_url, 1, t->get_request_absolute_url(a[0]))
    ENTRY(acquire_request, 5, t->acquire_request(a[0], a[1], a[2], a[3], a[4]))
    ENTRY(release_request, 1, status(t->release_request(a[0])))
    ENTRY(release_response, 1, status(t->release_response(a[0])))
    ENTRY(parse_charset, 1, t->parse_charset(a[0]))
    if (strcmp(name, "acquire_response") == 0 && n <= 3) {
        // With no arguments the call is acquire_response(200, null, null); a second or third
        // argument is passed only when given.
        int code = 200;
        if (n >= 1) {
            // -1 is a possible int, so it counts as a failure only when an exception is set.
            code = PyLong_AsInt(a[0]);
            if (code == -1 && PyErr_Occurred()) return nullptr;
        }
        return t->acquire_response(code, n >= 2 ? a[1] : nullptr, n >= 3 ? a[2] : nullptr);
    }
#undef ENTRY
    // Also reached for acquire_response with more than three arguments.
    return wrong("function", name, n);
}

// Imports the capsule again with other expectations, to show how a mismatch is refused.
PyObject* import_with(PyObject*, PyObject* args) {
    unsigned int abi;
    Py_ssize_t size;
    // "In" reads an unsigned int ABI and a Py_ssize_t size; the size is cast to size_t, so a
    // negative one becomes a very large expected size.
    if (!PyArg_ParseTuple(args, "In", &abi, &size)) return nullptr;
    // The table found is not kept and api is left as it is; only success or the raised mismatch
    // matters to the tests.
    if (!tidewell::capi::import_capsule(TIDEWELL_MESSAGES_CAPSULE, abi,
                                        static_cast<size_t>(size))) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyObject* types(PyObject*, PyObject*) {
    return Py_BuildValue("(OOO)", api->MessageType, api->RequestType, api->ResponseType);
}

PyObject* table_sizes(PyObject*, PyObject*) {
    // The size the exporter wrote beside the pointer-slot count of each table struct as compiled
    // here, counted as sizeof divided by sizeof(void*), so the tests can compare the two views.
    return Py_BuildValue("(nnnnn)", static_cast<Py_ssize_t>(api->size),
                         static_cast<Py_ssize_t>(sizeof(MessageMethods) / sizeof(void*)),
                         static_cast<Py_ssize_t>(sizeof(RequestMethods) / sizeof(void*)),
                         static_cast<Py_ssize_t>(sizeof(ResponseMethods) / sizeof(void*)),
                         static_cast<Py_ssize_t>(sizeof(MessagesFunctions) / sizeof(void*)));
}

// The layout as seen from here: offsets of the fields other modules read.
PyObject* fields(PyObject*, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O", &obj)) return nullptr;
    auto* m = reinterpret_cast<Message*>(obj);
    // The dict holds its own references, so field values borrowed from the struct are stored
    // without changing their counts.
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    // False when the value is null or the store fails; the && chains below stop at the first
    // false.
    auto put = [&](const char* key, PyObject* value) {
        return value && PyDict_SetItemString(out, key, value) == 0;
    };
    bool ok = put("_raw_headers", m->_raw_headers) && put("content", m->content) &&
              put("scope_protocol", m->scope_protocol) && put("context", m->context);
    // Request is checked first and Response only in the else branch, each with subclasses
    // included.
    if (ok && PyObject_TypeCheck(obj, api->RequestType)) {
        auto* r = reinterpret_cast<Request*>(obj);
        // Capacity and offset of the arena plus its initialized flag, built here and so released
        // after storing.
        PyObject* arena =
            Py_BuildValue("(nni)", static_cast<Py_ssize_t>(r->_arena.capacity),
                          static_cast<Py_ssize_t>(r->_arena.offset), r->_arena_initialized);
        ok = put("method", r->method) && put("scope", r->scope) &&
             put("_is_disconnected", r->_is_disconnected) && put("arena", arena);
        // XDECREF because a failed Py_BuildValue leaves null, which put has already turned into ok
        // = false.
        Py_XDECREF(arena);
    } else if (ok && PyObject_TypeCheck(obj, api->ResponseType)) {
        auto* r = reinterpret_cast<Response*>(obj);
        PyObject* code = PyLong_FromLong(r->status);
        ok = put("status", code) && put("state", r->state) && put("_context", r->_context);
        Py_XDECREF(code);
    }
    // On any failure the partly filled dict is dropped and null returned.
    if (!ok) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// Fastcall functions have a different signature from PyCFunction; casting through void(*)() keeps
// the compiler quiet, and METH_FASTCALL tells Python how to call them. The macro fills two
// initializer slots.
#define FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL
PyMethodDef probe_methods[] = {
    {"message", FAST(message), nullptr},
    {"request", FAST(request), nullptr},
    {"response", FAST(response), nullptr},
    {"function", FAST(function), nullptr},
    {"import_with", import_with, METH_VARARGS, nullptr},
    {"types", types, METH_NOARGS, nullptr},
    {"table_sizes", table_sizes, METH_NOARGS, nullptr},
    {"fields", fields, METH_VARARGS, nullptr},
    {nullptr},
};
#undef FAST

PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_messages_probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit__messages_probe(void) {
    // As keel and scribe do: import the module by name, then its capsule.
    PyObject* module = PyImport_ImportModule("tidewell.messages");
    // The capsule is published by the module, so it is imported by name first.
    if (!module) return nullptr;
    // Only the import is needed; the reference is dropped and the module stays alive in
    // sys.modules.
    Py_DECREF(module);
    api = tidewell::capi::import_table<TidewellMessagesCAPI>(TIDEWELL_MESSAGES_CAPSULE,
                                                             TIDEWELL_MESSAGES_ABI);
    // Any failure, the import or the capsule, leaves no module created.
    if (!api) return nullptr;
    return PyModule_Create(&probe_module);
}
