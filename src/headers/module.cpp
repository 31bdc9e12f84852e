// tidewell.headers: module init, the static header lists and the capsule.
#include <cstring>
#include "headers_internal.h"
#include "tidewell/core.h"

namespace tidewell::headers {

// Process-wide state: init_module initialises S before any name in it is used, and sets
// G.module_dict there too.
Strings S;
Globals G;

// The capsule hands out a pointer to this table; it is static const, so it lives for the process
// and importers only read it.
static const TidewellHeadersCAPI capi_table = {
    .abi_version = TIDEWELL_HEADERS_ABI,
    .size = sizeof(TidewellHeadersCAPI),
    .HeaderType = &HeaderType,
    .HeadersType = &HeadersType,
    .headers = &headers_methods,
};

// [(b"content-type", <value>)]: one shared list per common content type.
static int add_static_list(PyObject* module, const char* name, const char* value) {
    Ref header_name = Ref::steal(PyBytes_FromString("content-type"));
    // If the name failed, null propagates here and the check below returns -1 with the bytes error
    // still set.
    Ref interned = Ref::steal(header_name ? intern_header_name_bytes(header_name.get()) : nullptr);
    Ref header_value = Ref::steal(PyBytes_FromString(value));
    if (!interned || !header_value) return -1;
    // When the core keeps a shared object for this content type, that object replaces the fresh
    // bytes, so the list holds the shared one.
    if (PyObject* shared = get_interned_content_type_bytes(value, strlen(value))) {
        header_value = Ref::borrow(shared);
    }
    Ref pair = Ref::steal(PyTuple_Pack(2, interned.get(), header_value.get()));
    Ref list = Ref::steal(pair ? PyList_New(1) : nullptr);
    if (!list) return -1;
    // SET_ITEM steals the pair, so release hands over ownership; PyModule_Add likewise takes the
    // list even when it fails.
    PyList_SET_ITEM(list.get(), 0, pair.release());
    return PyModule_Add(module, name, list.release());
}

static int init_module(PyObject* module) {
    if (tidewell_core_init() < 0 || S.init() < 0) return -1;
    G.module_dict = PyModule_GetDict(module);
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    // The collections.abc classes become module globals because add_to_instance looks up
    // MutableSequence in this dict on each call.
    for (PyObject* name : {S.Mapping, S.MutableSequence}) {
        Ref cls = Ref::steal(PyObject_GetAttr(abc.get(), name));
        if (!cls || PyDict_SetItem(G.module_dict, name, cls.get()) < 0) return -1;
    }
    for (PyTypeObject* t : {&HeaderType, &HeadersType}) {
        if (PyType_Ready(t) < 0 || PyModule_AddType(module, t) < 0) return -1;
    }
    // Follows PyType_Ready, so both types are complete before their slots are set up.
    if (init_headers_slots() < 0) return -1;
    if (add_static_list(module, "STATIC_JSON_HEADERS", "application/json") < 0 ||
        add_static_list(module, "STATIC_TEXT_HEADERS", "text/plain; charset=utf-8") < 0 ||
        add_static_list(module, "STATIC_HTML_HEADERS", "text/html; charset=utf-8") < 0 ||
        add_static_list(module, "STATIC_NOT_FOUND_HEADERS", "text/plain") < 0) {
        return -1;
    }
    // Published last, so the capsule exists only once every earlier step has succeeded.
    return capi::publish_capsule(module, &capi_table, TIDEWELL_HEADERS_CAPSULE);
}

static PyModuleDef headers_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.headers",
    .m_doc = PyDoc_STR("HTTP header collections with case-insensitive names."),
    .m_size = -1,  // static state: see headers_internal.h
};

}  // namespace tidewell::headers

PyMODINIT_FUNC PyInit_headers(void) {
    static PyObject* made = nullptr;
    return tidewell::capi::create_module(&tidewell::headers::headers_module,
                                         tidewell::headers::init_module, made);
}
