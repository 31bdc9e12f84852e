// A test-only extension for tidewell.scribe: the module's native function table reached
// through its capsule, as the other compiled modules reach it.
#include <string_view>

#include "capi/capi.h"
#include "tidewell/scribe.h"

// Filled by PyInit__scribe_probe; the module is only created when this is non-null.
static const TidewellScribeCAPI* api = nullptr;

// call(slot_name, *args): one entry of the native table.
static PyObject* call(PyObject*, PyObject* args) {
    const char* slot;
    PyObject *a = nullptr, *b = nullptr, *c = nullptr;
    // One slot name and one to three objects. Objects that are not given stay nullptr and are
    // passed that way to entries that take them.
    if (!PyArg_ParseTuple(args, "sO|OO", &slot, &a, &b, &c)) return nullptr;
    const ScribeFunctions* f = api->functions;
    std::string_view s = slot;
    // Slot names are compared exactly and in sequence; the first match calls its entry and returns
    // that result unchanged.
    if (s == "dispatch_rsgi_http") return f->dispatch_rsgi_http(a, b, c);
    if (s == "extract_rsgi_headers") return f->extract_rsgi_headers(a);
    if (s == "write_sse") return f->write_sse(a);
    if (s == "send_rsgi_response_sync") return f->send_rsgi_response_sync(a, b);
    if (s == "instantiate_rsgi_request") return f->instantiate_rsgi_request(a, b);
    // This entry returns an int status rather than an object, so a negative value becomes nullptr
    // and anything else becomes None.
    if (s == "set_headers_for_response_content") {
        if (f->set_headers_for_response_content(a) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // Any name not matched above raises ValueError with the name included.
    PyErr_Format(PyExc_ValueError, "no slot %s", slot);
    return nullptr;
}

// The table's entries in slot order, as integers, and the exported chunk size.
static PyObject* layout(PyObject*, PyObject*) {
    const ScribeFunctions* f = api->functions;
    // Each function pointer goes out as an unsigned integer ("K"), so tests can compare addresses
    // and the slot order without calling anything.
    return Py_BuildValue("(KKKKKK)n", reinterpret_cast<unsigned long long>(f->dispatch_rsgi_http),
                         reinterpret_cast<unsigned long long>(f->extract_rsgi_headers),
                         reinterpret_cast<unsigned long long>(f->write_sse),
                         reinterpret_cast<unsigned long long>(f->send_rsgi_response_sync),
                         reinterpret_cast<unsigned long long>(f->instantiate_rsgi_request),
                         reinterpret_cast<unsigned long long>(f->set_headers_for_response_content),
                         api->MAX_RESPONSE_CHUNK_SIZE);
}

// call and layout are the only two methods; the null entry ends the array.
static PyMethodDef probe_methods[] = {
    {"call", call, METH_VARARGS, nullptr},
    {"layout", layout, METH_NOARGS, nullptr},
    {nullptr},
};

static PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_scribe_probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

PyMODINIT_FUNC PyInit__scribe_probe(void) {
    // Requires both the capsule name and the compiled-in ABI number to be accepted; otherwise init
    // returns nullptr and the import fails.
    api = tidewell::capi::import_table<TidewellScribeCAPI>(TIDEWELL_SCRIBE_CAPSULE,
                                                           TIDEWELL_SCRIBE_ABI);
    if (!api) return nullptr;
    return PyModule_Create(&probe_module);
}
