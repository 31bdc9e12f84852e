// tidewell.scribe: module init, the imported tables, the coroutine halves and the capsule.
#include <initializer_list>
#include <iterator>

#include "scribe_internal.h"

namespace tidewell::scribe {

// The interned names (S) and the shared state (G) that every scribe file reads: imported tables
// and types, method strings, header caches. All of it is filled in by init_module and kept for the
// life of the process.
Strings S;
Globals G;

// The native entries that other modules reach through the capsule. Designated initializers keep
// each slot bound to its own function, in the order the header's static_asserts fix.
static const ScribeFunctions scribe_functions = {
    .dispatch_rsgi_http = dispatch_rsgi_http,
    .extract_rsgi_headers = extract_rsgi_headers,
    .write_sse = write_sse,
    .send_rsgi_response_sync = send_rsgi_response_sync,
    .instantiate_rsgi_request = instantiate_rsgi_request,
    .set_headers_for_response_content = set_headers_for_response_content,
};

// The capsule's payload: the ABI number and the struct's own size travel with the function
// pointers, so an importer can compare both against what it was compiled with.
static const TidewellScribeCAPI capi_table = {
    .abi_version = TIDEWELL_SCRIBE_ABI,
    .size = sizeof(TidewellScribeCAPI),
    .functions = &scribe_functions,
    .MAX_RESPONSE_CHUNK_SIZE = kMaxResponseChunkSize,
};

// Looks up a function by name in the module's dict when it is called, so the Python coroutines
// that add_coroutines merged in are found like natives. A name that is absent raises NameError,
// unless the lookup itself has already raised.
PyObject* call_global(PyObject* name, PyObject* const* args, size_t nargs) {
    PyObject* fn = PyDict_GetItemWithError(G.module_dict, name);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name);
        return nullptr;
    }
    return PyObject_Vectorcall(fn, args, nargs, nullptr);
}

// A new reference to module.name, or null with the import or attribute error set; the module's own
// reference is dropped either way.
static PyObject* import_attr(const char* module, const char* name) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

// Registers each native method table in turn and stops at the first failure.
static int add_functions(PyObject* module) {
    for (PyMethodDef* defs :
         {rsgi_send_methods, rsgi_entry_methods, sse_methods, asgi_methods, asgi_entry_methods}) {
        if (PyModule_AddFunctions(module, defs) < 0) return -1;
    }
    return 0;
}

// The coroutine functions are written in Python (tidewell._scribe_async) and published
// here as the module's own, beside the native writer they call.
static int add_coroutines(PyObject* module) {
    Ref build = Ref::steal(import_attr("tidewell._scribe_async", "build"));
    if (!build) return -1;
    // The natives handed to build, in this order, are read back from the module, so add_functions
    // must have run before this.
    const char* names[] = {"send_rsgi_response_sync", "_send_rsgi_or_refuse", "_release_exchange",
                           "_asgi_start_event"};
    constexpr size_t n = std::size(names);
    Ref natives[n];
    PyObject* args[n];
    for (size_t i = 0; i < n; ++i) {
        natives[i] = Ref::steal(PyObject_GetAttrString(module, names[i]));
        if (!natives[i]) return -1;
        args[i] = natives[i].get();
    }
    // build must return a dict. PyDict_Update merges it into the module, so an entry that shares a
    // native's name replaces it there.
    Ref made = Ref::steal(PyObject_Vectorcall(build.get(), args, n, nullptr));
    if (!made) return -1;
    if (!PyDict_Check(made.get())) return capi::expected_type("dict", made.get());
    return PyDict_Update(G.module_dict, made.get());
}

static int init_module(PyObject* module) {
    if (tidewell_core_init() < 0 || S.init() < 0) return -1;
    G.module_dict = PyModule_GetDict(module);

    G.messages =
        capi::import_table<TidewellMessagesCAPI>(TIDEWELL_MESSAGES_CAPSULE, TIDEWELL_MESSAGES_ABI);
    if (!G.messages) return -1;
    G.contents =
        capi::import_table<TidewellContentsCAPI>(TIDEWELL_CONTENTS_CAPSULE, TIDEWELL_CONTENTS_ABI);
    if (!G.contents) return -1;
    G.keel = capi::import_table<TidewellKeelCAPI>(TIDEWELL_KEEL_CAPSULE, TIDEWELL_KEEL_ABI);
    if (!G.keel) return -1;
    G.Response = G.messages->ResponseType;
    G.Request = G.messages->RequestType;
    G.Content = G.contents->ContentType;
    G.ServerSentEvent = G.contents->ServerSentEventType;
    G.StreamedContent = import_attr("tidewell.contents", "StreamedContent");
    // Chained: once an import fails, the later ones are skipped and stay null, so the single check
    // below covers all three.
    G.RSGIContent = G.StreamedContent ? import_attr("tidewell.contents", "RSGIContent") : nullptr;
    G.ASGIContent = G.RSGIContent ? import_attr("tidewell.contents", "ASGIContent") : nullptr;
    if (!G.ASGIContent) return -1;

    // The interned method strings that method_without_body compares by identity; null means the
    // core has no interned copy.
    G.GET = get_interned_method_str("GET", 3);
    G.HEAD = get_interned_method_str("HEAD", 4);
    G.OPTIONS = get_interned_method_str("OPTIONS", 7);
    if (!G.GET || !G.HEAD || !G.OPTIONS) {
        return capi::raise(PyExc_ImportError, "lib_tidewell_core does not know the methods");
    }

    Ref re = Ref::steal(PyImport_ImportModule("re"));
    // Compiled once and exported. The alternation tries \r\n before a lone \r, so "a\r\nb" splits
    // into two lines, not three.
    G.new_lines_rx = re ? PyObject_CallMethod(re.get(), "compile", "s", "\r\n|\r|\n") : nullptr;
    if (!G.new_lines_rx || PyModule_AddObjectRef(module, "_NEW_LINES_RX", G.new_lines_rx) < 0) {
        return -1;
    }
    if (PyModule_AddIntConstant(module, "MAX_RESPONSE_CHUNK_SIZE", kMaxResponseChunkSize) < 0) {
        return -1;
    }
    if (init_rsgi_tables(module) < 0 || init_asgi_headers() < 0) return -1;
    if (PyType_Ready(&ASGIExchangeType) < 0) return -1;
    if (add_functions(module) < 0 || add_coroutines(module) < 0) return -1;
    // Published last, so the capsule exists only once every step above has succeeded.
    return capi::publish_capsule(module, &capi_table, TIDEWELL_SCRIBE_CAPSULE);
}

// m_size -1: the state lives in the static S and G rather than in per-module memory.
static PyModuleDef scribe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.scribe",
    .m_doc = PyDoc_STR("Server bridges: the RSGI request entry, RSGI and ASGI response "
                       "writing, server-sent event framing."),
    .m_size = -1,  // static state: see scribe_internal.h
};

}  // namespace tidewell::scribe

PyMODINIT_FUNC PyInit_scribe(void) {
    static PyObject* made = nullptr;
    return tidewell::capi::create_module(&tidewell::scribe::scribe_module,
                                         tidewell::scribe::init_module, made);
}
