// tidewell.messages: module init (the sibling modules and their native tables, the
// constants, the pools) and the capsule.
#include <cstring>

#include "messages_internal.h"

namespace tidewell::messages {

// S and G are filled once by init_module, S through S.init() and G through import_siblings and
// init_constants; with m_size -1 in the module definition a single module instance uses this
// state.
Strings S;
Globals G;
// Never destroyed: a key holds interpreter objects (some made on first use), which must
// not be released by static destructors after the interpreter has finalised.
Keys& K = *new Keys;

namespace {

// Published by publish_capsule as the last step of init_module, so a consumer finds it only once
// every table it points to is ready; request_methods gets its Message entries copied in by
// init_request_slots, which runs earlier in init_module.
const TidewellMessagesCAPI capi_table = {
    .abi_version = TIDEWELL_MESSAGES_ABI,
    .size = sizeof(TidewellMessagesCAPI),
    .MessageType = &MessageType,
    .RequestType = &RequestType,
    .ResponseType = &ResponseType,
    .message = &message_methods,
    .request = &request_methods,
    .response = &response_methods,
    .functions = &messages_functions,
};

// `module.name`, a new reference; the error of a missing name is an ImportError.
PyObject* import_name(const char* module, const char* name) {
    // Ref::steal owns the module reference and drops it when m goes out of scope; the attribute
    // found carries its own reference. Only an AttributeError is turned into an ImportError: any
    // other failure, such as an exception raised while importing the module, propagates unchanged.
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m) return nullptr;
    PyObject* found = PyObject_GetAttrString(m.get(), name);
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    return found;
}

// On failure returns -1 with the error set and leaves earlier G slots filled; nothing is undone,
// and init_module then fails the import. The sibling tables come first, then the Python names,
// then one_year.
int import_siblings() {
    // Each table's module is imported by its dotted name first (capi/capsule.h).
    const auto* headers =
        capi::import_table<TidewellHeadersCAPI>(TIDEWELL_HEADERS_CAPSULE, TIDEWELL_HEADERS_ABI);
    if (!headers) return -1;
    G.headers_type = headers->HeadersType;

    const auto* contents =
        capi::import_table<TidewellContentsCAPI>(TIDEWELL_CONTENTS_CAPSULE, TIDEWELL_CONTENTS_ABI);
    if (!contents) return -1;
    G.content_type = contents->ContentType;
    // The index order is fixed here: 0 text, 1 HTML, 2 JSON.
    G.native_content_types[0] = contents->TextContentType;
    G.native_content_types[1] = contents->HTMLContentType;
    G.native_content_types[2] = contents->JSONContentType;
    G.content_methods = contents->content;

    const auto* url = capi::import_table<TidewellUrlCAPI>(TIDEWELL_URL_CAPSULE, TIDEWELL_URL_ABI);
    if (!url) return -1;
    G.url_type = url->URLType;
    G.url_methods = url->url;
    G.url_functions = url->functions;

    const auto* cookies =
        capi::import_table<TidewellCookiesCAPI>(TIDEWELL_COOKIES_CAPSULE, TIDEWELL_COOKIES_ABI);
    if (!cookies) return -1;
    G.cookie_type = cookies->CookieType;
    G.cookie_functions = cookies->functions;

    struct {
        PyObject** slot;
        const char *module, *name;
    } names[] = {
        {&G.bad_request, "tidewell.exceptions", "BadRequest"},
        {&G.content_too_large, "tidewell.exceptions", "ContentTooLarge"},
        {&G.rsgi_content, "tidewell.contents", "RSGIContent"},
        {&G.asgi_content, "tidewell.contents", "ASGIContent"},
        {&G.identity_type, "wardkeep", "Identity"},
        {&G.utcnow, "tidewell.utils.time", "utcnow"},
        {&G.http_status, "http", "HTTPStatus"},
        {&G.parse_qs, "urllib.parse", "parse_qs"},
        {&G.quote, "urllib.parse", "quote"},
        {&G.unquote, "urllib.parse", "unquote"},
        {&G.urlencode, "urllib.parse", "urlencode"},
    };
    // Each slot receives a new reference held for the life of the process; the loop stops at the
    // first name that cannot be imported, leaving later slots untouched.
    for (auto& n : names) {
        if (!(*n.slot = import_name(n.module, n.name))) return -1;
    }
    // one_year is timedelta(days=365), called with an empty tuple and the keyword dict {"days":
    // 365}; a failure at any step returns -1 with that step's error set.
    Ref timedelta = Ref::steal(import_name("datetime", "timedelta"));
    Ref days = Ref::steal(PyDict_New());
    Ref count = Ref::steal(PyLong_FromLong(365));
    if (!timedelta || !days || !count ||
        PyDict_SetItemString(days.get(), "days", count.get()) < 0) {
        return -1;
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    G.one_year = no_args ? PyObject_Call(timedelta.get(), no_args.get(), days.get()) : nullptr;
    return G.one_year ? 0 : -1;
}

// A header name the module asks for itself: the core's shared object when there is one.
PyObject* header_name(const char* text) {
    // Either way the caller gets a new reference: the shared object gets one added, otherwise a
    // fresh bytes object is made.
    if (PyObject* shared = get_interned_header_name_bytes(text, strlen(text))) {
        return Py_NewRef(shared);
    }
    return PyBytes_FromString(text);
}

PyObject* method_name(const char* text) {
    if (PyObject* shared = get_interned_method_str(text, strlen(text))) return Py_NewRef(shared);
    // The fallback is interned, so any other interned str with the same text is this very object,
    // and the pointer tests in method_without_body and intern_method_str succeed before any text
    // comparison.
    return PyUnicode_InternFromString(text);
}

// Every constant is created first and checked in one pass afterwards; empty_bytes is not in the
// pass, but a null empty_bytes makes empty_view null, which is.
int init_constants(PyObject* module) {
    G.empty_bytes = PyBytes_FromStringAndSize("", 0);
    G.empty_view = G.empty_bytes ? PyMemoryView_FromObject(G.empty_bytes) : nullptr;
    // The "O" format adds a reference to S.empty, which S.init() in init_module has already
    // created.
    G.no_client = Py_BuildValue("(Oi)", S.empty, 0);
    G.eq_bytes = PyBytes_FromString("=");
    G.cookie_separator = PyBytes_FromString("; ");
    G.json_bytes = PyBytes_FromString("json");
    G.xml_bytes = PyBytes_FromString("xml");
    G.cookie_name = header_name("cookie");
    G.set_cookie_name = header_name("set-cookie");
    G.method_get = method_name("GET");
    G.method_head = method_name("HEAD");
    G.method_trace = method_name("TRACE");
    G.method_options = method_name("OPTIONS");
    for (PyObject* o : {G.empty_view, G.no_client, G.eq_bytes, G.cookie_separator, G.json_bytes,
                        G.xml_bytes, G.cookie_name, G.set_cookie_name, G.method_get, G.method_head,
                        G.method_trace, G.method_options}) {
        if (!o) return -1;
    }
    // The keys live as long as the process, like the rest of the module state.
    struct {
        HeaderKey* key;
        const char* text;
    } keys[] = {
        {&K.content_type, "content-type"},
        {&K.content_length, "content-length"},
        {&K.host, "host"},
        {&K.cookie, "cookie"},
        {&K.set_cookie, "set-cookie"},
        {&K.expect, "expect"},
        {&K.etag, "etag"},
        {&K.if_none_match, "if-none-match"},
        {&K.hx_request, "hx-request"},
        {&K.hx_target, "hx-target"},
        {&K.hx_trigger, "hx-trigger"},
        {&K.hx_current_url, "hx-current-url"},
        {&K.hx_prompt, "hx-prompt"},
        {&K.origin, "Origin"},
        {&K.request_method, "Access-Control-Request-Method"},
    };
    for (auto& k : keys) {
        // The core's shared object when there is one: stored names that are that object
        // match by identity.
        PyObject* text = header_name(k.text);
        // One failed key stops the loop and the init with -1.
        if (!text || k.key->prepare(text) < 0) return -1;
    }

    // _charset_rx: parse_charset's rule, a module global an application may replace.
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    Ref flag = Ref::steal(re ? PyObject_GetAttrString(re.get(), "I") : nullptr);
    // The "y" format makes the pattern bytes, so it matches bytes input, case-insensitively
    // through re.I. The module attribute and G.charset_rx hold one reference each.
    G.charset_rx =
        flag ? PyObject_CallMethod(re.get(), "compile", "yO", "charset=([\\w\\-]+)", flag.get())
             : nullptr;
    if (!G.charset_rx || PyModule_AddObjectRef(module, "_charset_rx", G.charset_rx) < 0) return -1;

    // The lists exposed as _REQ_FREELIST and _RESP_FREELIST are the same objects pop_pooled and
    // release_to work on, which is why pop_pooled checks the type of whatever it finds on top.
    G.req_pool = PyList_New(0);
    G.resp_pool = PyList_New(0);
    if (!G.req_pool || !G.resp_pool) return -1;
    if (PyModule_AddObjectRef(module, "_REQ_FREELIST", G.req_pool) < 0 ||
        PyModule_AddObjectRef(module, "_RESP_FREELIST", G.resp_pool) < 0 ||
        PyModule_AddIntConstant(module, "_MAX_FREELIST_CAPACITY", kMaxFreelistCapacity) < 0) {
        return -1;
    }
    return 0;
}

int init_module(PyObject* module) {
    // The order matters: init_constants reads S.empty and the sibling tables; the slot tables are
    // set up only once the three types are ready and added; the companion runs after the native
    // functions are in the module dict, and its method holders are bound only after it has run.
    if (tidewell_core_init() < 0 || S.init() < 0) return -1;
    // A borrowed reference, valid as long as the module lives.
    G.module_dict = PyModule_GetDict(module);
    if (import_siblings() < 0 || init_constants(module) < 0) return -1;
    for (PyTypeObject* t : {&MessageType, &RequestType, &ResponseType}) {
        if (PyType_Ready(t) < 0 || PyModule_AddType(module, t) < 0) return -1;
    }
    if (init_message_slots() < 0 || init_request_slots() < 0 || init_response_slots() < 0) {
        return -1;
    }
    for (PyMethodDef* defs : {charset_functions, pool_functions, body_functions}) {
        if (PyModule_AddFunctions(module, defs) < 0) return -1;
    }
    // Body reading, decoding and forms are coroutines, written in Python beside the module.
    if (capi::run_companion(G.module_dict, "tidewell._bodies") < 0) return -1;
    struct {
        const char* holder;
        PyTypeObject* type;
    } holders[] = {{"_MessageMethods", &MessageType},
                   {"_RequestMethods", &RequestType},
                   {"_ResponseMethods", &ResponseType}};
    for (auto& h : holders) {
        if (capi::bind_companion_methods(G.module_dict, h.holder, h.type) < 0) return -1;
    }
    // The capsule comes last, so a failure anywhere above leaves nothing published.
    return capi::publish_capsule(module, &capi_table, TIDEWELL_MESSAGES_CAPSULE);
}

PyModuleDef messages_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.messages",
    .m_doc = PyDoc_STR("HTTP messages: Message, Request, Response and their pools."),
    .m_size = -1,  // static state: see messages_internal.h
};

}  // namespace

}  // namespace tidewell::messages

PyMODINIT_FUNC PyInit_messages(void) {
    // Static, so the value outlives each call; create_module receives it together with the
    // definition and init_module.
    static PyObject* made = nullptr;
    return tidewell::capi::create_module(&tidewell::messages::messages_module,
                                         tidewell::messages::init_module, made);
}
