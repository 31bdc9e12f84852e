// tidewell.routing: module init, the regular-expression constants and the capsule.
#include "routing_internal.h"

namespace tidewell::routing {

// Filled once by init_module and kept for the life of the process, in line with the static state
// the module definition below declares.
Strings S;
Globals G;

// Native helpers handed out to other extensions through capi_table, alongside the types and method
// tables.
static const RoutingFunctions routing_functions = {
    ._fast_unquote_str = fast_unquote_str,
    ._fast_unquote_bytes = fast_unquote_bytes,
};

// The table published in the capsule; abi_version and size let a consumer confirm that its view of
// the layout matches before it uses any of the pointers.
static const TidewellRoutingCAPI capi_table = {
    .abi_version = TIDEWELL_ROUTING_ABI,
    .size = sizeof(TidewellRoutingCAPI),
    .RadixNodeType = &RadixNodeType,
    .RadixTreeType = &RadixTreeType,
    .RadixRouterType = &RadixRouterType,
    .RouteMatchType = &RouteMatchType,
    .radix_tree = &radix_tree_methods,
    .radix_router = &radix_router_methods,
    .functions = &routing_functions,
};

// The validators, compiled once with the interpreter's `re` in both forms.
static int compile_validators(PyObject* module) {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    Ref pattern_type = Ref::steal(PyObject_GetAttrString(re.get(), "Pattern"));
    if (!pattern_type) return -1;
    if (!PyType_Check(pattern_type.get())) {
        return capi::raise(PyExc_ImportError, "re.Pattern is not a type");
    }
    // Stored before any pattern is compiled: the param_validator_str and param_validator_bytes
    // fields of RadixNode check assigned values against this type through G.pattern_type.
    G.pattern_type = reinterpret_cast<PyTypeObject*>(pattern_type.release());  // kept for life
    // Each validator source is compiled twice, with "s" giving a str pattern and "y" a bytes
    // pattern. Text and byte paths are therefore each checked by a pattern of their own type, and
    // both forms are also published as module attributes.
    struct {
        const char *str_name, *bytes_name, *source;
        PyObject **str_slot, **bytes_slot;
    } rx[] = {
        {"_INT_RX_STR", "_INT_RX_BYTES", "^\\d+$", &G.int_rx_str, &G.int_rx_bytes},
        {"_FLOAT_RX_STR", "_FLOAT_RX_BYTES", "^\\d+(?:\\.\\d+)?$", &G.float_rx_str,
         &G.float_rx_bytes},
        {"_UUID_RX_STR", "_UUID_RX_BYTES",
         "^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$",
         &G.uuid_rx_str, &G.uuid_rx_bytes},
    };
    for (auto& r : rx) {
        *r.str_slot = PyObject_CallMethod(re.get(), "compile", "s", r.source);
        *r.bytes_slot = PyObject_CallMethod(re.get(), "compile", "y", r.source);
        // A failed compile leaves its exception set and stops at the first failing validator.
        if (!*r.str_slot || !*r.bytes_slot) return -1;
        if (PyModule_AddObjectRef(module, r.str_name, *r.str_slot) < 0 ||
            PyModule_AddObjectRef(module, r.bytes_name, *r.bytes_slot) < 0) {
            return -1;
        }
    }
    return 0;
}

static int init_module(PyObject* module) {
    // S must be ready first, since later steps read S.unquote, and RadixNode defaults read
    // S.empty.
    if (S.init() < 0) return -1;
    // A borrowed reference, valid for as long as the module lives.
    G.module_dict = PyModule_GetDict(module);
    G.empty_bytes = PyBytes_FromStringAndSize("", 0);
    G.slash_bytes = PyBytes_FromString("/");
    G.double_slash_bytes = PyBytes_FromString("//");
    G.star_bytes = PyBytes_FromString("*");
    // The four results are checked together; any null one fails initialisation with its exception
    // set.
    if (!G.empty_bytes || !G.slash_bytes || !G.double_slash_bytes || !G.star_bytes) return -1;
    if (compile_validators(module) < 0) return -1;

    // A failed import leaves parse null, which skips the attribute lookup and lands in the same
    // error return.
    Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
    Ref unquote = Ref::steal(parse ? PyObject_GetAttr(parse.get(), S.unquote) : nullptr);
    if (!unquote || PyModule_AddObjectRef(module, "unquote", unquote.get()) < 0) return -1;

    PyTypeObject* types[] = {&RadixNodeType, &RadixTreeType, &RadixRouterType, &RouteMatchType};
    // Each type is readied before it is added, and the override slots below are bound only after
    // all four types have passed PyType_Ready.
    for (PyTypeObject* t : types) {
        if (PyType_Ready(t) < 0) return -1;
        if (PyModule_AddType(module, t) < 0) return -1;
    }
    if (tree_insert_slot.init(&RadixTreeType, "insert") < 0 ||
        tree_match_slot.init(&RadixTreeType, "match") < 0) {
        return -1;
    }
    // The order of these names must match kAddRoute, kGetMatch, kGetStaticMatch and kFreeze in
    // router.cpp, which index router_slots.
    const char* router_names[] = {"add_route", "get_match", "get_static_match", "freeze"};
    for (int i = 0; i < 4; ++i) {
        if (router_slots[i].init(&RadixRouterType, router_names[i]) < 0) return -1;
    }
    if (init_dict_watch() < 0) return -1;
    // Published last, so no capsule exists unless every earlier step succeeded.
    return capi::publish_capsule(module, &capi_table, TIDEWELL_ROUTING_CAPSULE);
}

static PyModuleDef routing_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.routing",
    .m_doc = PyDoc_STR("Radix-tree routing of request paths to routes."),
    .m_size = -1,  // static state: see routing_internal.h
};

}  // namespace tidewell::routing

PyMODINIT_FUNC PyInit_routing(void) {
    // Kept across calls to PyInit_routing and handed to create_module together with the definition
    // and init_module.
    static PyObject* made = nullptr;
    return tidewell::capi::create_module(&tidewell::routing::routing_module,
                                         tidewell::routing::init_module, made);
}
