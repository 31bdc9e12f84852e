// tidewell.keel: module init, the Python companion and the capsule.
//
// The exception chain, the registry and the default handlers are coroutines and a
// UserDict, written in Python (python/tidewell/_keel.py). That file is executed in this
// module's own namespace, so its functions are names of tidewell.keel and read this
// module's globals at call time; its `_VuraVovlicationMethods` are moved into the native
// type, where they are VuraVovlication's own methods.
#include "keel_internal.h"

namespace tidewell::keel {

Strings S;
Globals G;

static const TidewellKeelCAPI capi_table = {
    .abi_version = TIDEWELL_KEEL_ABI,
    .size = sizeof(TidewellKeelCAPI),
    .VuraVovlicationType = &VuraVovlicationType,
    .app = &app_methods,
};

static int import_siblings() {
    G.messages =
        capi::import_table<TidewellMessagesCAPI>(TIDEWELL_MESSAGES_CAPSULE, TIDEWELL_MESSAGES_ABI);
    if (!G.messages) return -1;
    G.request_type = G.messages->RequestType;
    G.response_type = G.messages->ResponseType;
    if (!G.request_type || !G.response_type) {
        return capi::raise(PyExc_ImportError, "tidewell.messages._C_API lacks Request or Response");
    }
    Ref exceptions = Ref::steal(PyImport_ImportModule("tidewell.exceptions"));
    if (!exceptions) return -1;
    G.http_exception = PyObject_GetAttrString(exceptions.get(), "HTTPException");  // kept for life
    if (!G.http_exception) return -1;
    if (!PyType_Check(G.http_exception)) {
        return capi::raise(PyExc_ImportError, "tidewell.exceptions.HTTPException is not a class");
    }
    return 0;
}

static int init_module(PyObject* module) {
    if (S.init() < 0) return -1;
    G.module_dict = PyModule_GetDict(module);
    G.status_204 = PyLong_FromLong(204);
    G.status_404 = PyLong_FromLong(404);
    if (!G.status_204 || !G.status_404) return -1;
    if (import_siblings() < 0) return -1;
    if (PyType_Ready(&VuraVovlicationType) < 0) return -1;
    if (PyModule_AddType(module, &VuraVovlicationType) < 0) return -1;
    if (PyModule_AddFunctions(module, lookup_functions) < 0) return -1;
    if (capi::run_companion(G.module_dict, "tidewell._keel") < 0 ||
        capi::bind_companion_methods(G.module_dict, "_VuraVovlicationMethods",
                                     &VuraVovlicationType) < 0) {
        return -1;
    }
    if (PyDict_GetItemRef(G.module_dict, S.ExceptionHandlersDict, &G.handlers_dict_type) <= 0) {
        if (!PyErr_Occurred()) capi::raise(PyExc_ImportError, "ExceptionHandlersDict is missing");
        return -1;
    }
    Ref type_dict = Ref::steal(PyType_GetDict(&VuraVovlicationType));
    if (!type_dict || PyDict_GetItemRef(type_dict.get(), S._handle_coro, &G.handle_coro) <= 0) {
        if (!PyErr_Occurred()) capi::raise(PyExc_ImportError, "_handle_coro is missing");
        return -1;
    }
    if (init_app_slots() < 0) return -1;
    return capi::publish_capsule(module, &capi_table, TIDEWELL_KEEL_CAPSULE);
}

static PyModuleDef keel_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.keel",
    .m_doc = PyDoc_STR("The application core: request dispatch, the registry of exception\n"
                       "handlers, the default error handlers and the logger."),
    .m_size = -1,  // static state: see keel_internal.h
};

}  // namespace tidewell::keel

PyMODINIT_FUNC PyInit_keel(void) {
    static PyObject* made = nullptr;
    return tidewell::capi::create_module(&tidewell::keel::keel_module, tidewell::keel::init_module,
                                         made);
}
