// Request: the type, its fields, construction, reset and the scratch arena, and the native
// table. The derived views (url, host, query, cookies...) are in request_views.cpp.
#include "messages_internal.h"

namespace tidewell::messages {

// Returns a new reference. None and the shared "GET" return at once; other text is looked up by
// its UTF-8 bytes, so a str "POST" becomes the core's shared object when it has one, and otherwise
// the argument itself comes back. The empty string skips the lookup. A non-str argument fails in
// PyUnicode_AsUTF8AndSize, so callers check for str first.
PyObject* intern_method_str(PyObject* method) {
    if (method == Py_None || method == G.method_get) return Py_NewRef(method);
    Py_ssize_t n;
    const char* data = PyUnicode_AsUTF8AndSize(method, &n);  // no copy for ASCII text
    if (!data) return nullptr;
    if (n > 0) {
        if (PyObject* shared = get_interned_method_str(data, static_cast<size_t>(n))) {
            return Py_NewRef(shared);
        }
    }
    return Py_NewRef(method);
}

// --- fields ------------------------------------------------------------------------------

// The object fields of a Request after the Message ones, in layout order.
// clang-format off
#define REQUEST_OBJECT_FIELDS(X)                                                          \
    X(method) X(_url) X(_path) X(_raw_query) X(route_values) X(scope) X(_user)            \
    X(_di_scope) X(state) X(_session) X(_base_path) X(_original_client_ip) X(_host)       \
    X(_scheme) X(_context) X(services) X(_is_disconnected)
// clang-format on

static void request_init_fields(Request* r) {
    // Message fields first, then every field in REQUEST_OBJECT_FIELDS set to None; a field added
    // to that list is picked up here, by traverse and by clear. _spare_headers is not in the list
    // and stays null from the zero-filled allocation.
    message_init_fields(&r->base);
#define INIT_NONE(name) r->name = Py_None;
    REQUEST_OBJECT_FIELDS(INIT_NONE)
#undef INIT_NONE
}

static int request_traverse(PyObject* op, visitproc visit, void* arg) {
    Request* r = as_request(op);
#define VISIT(name) Py_VISIT(r->name);
    REQUEST_OBJECT_FIELDS(VISIT)
#undef VISIT
    Py_VISIT(r->_spare_headers);
    return message_traverse(op, visit, arg);
}

static int request_clear(PyObject* op) {
    Request* r = as_request(op);
// Fields go back to None rather than null, so code reading them after a collector clear still
// finds objects; only _spare_headers returns to null.
#define CLEAR(name) set_field(r->name, Py_None);
    REQUEST_OBJECT_FIELDS(CLEAR)
#undef CLEAR
    Py_CLEAR(r->_spare_headers);
    message_clear_fields(&r->base);
    return 0;
}

static void request_dealloc(PyObject* op) {
    // Untracked first so the collector never visits a request that is being torn down.
    PyObject_GC_UnTrack(op);
    Request* r = as_request(op);
    if (r->_arena_initialized) {
        // Runs while an exception may be propagating through the frame that dropped the
        // request: keep it intact around the release.
        PyObject* pending = PyErr_GetRaisedException();
        // Only an arena that was set up is destroyed; the flag is zero from allocation until
        // alloc_scratchpad first succeeds in setting it up.
        scratchpad_destroy(&r->_arena);
        r->_arena_initialized = 0;
        PyErr_SetRaisedException(pending);
    }
    if (r->base._weakreflist) PyObject_ClearWeakRefs(op);
    request_clear(op);
    Py_TYPE(op)->tp_free(op);
}

static PyObject* request_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* op = type->tp_alloc(type, 0);  // zero-filled: arena not initialised
    if (op) request_init_fields(as_request(op));
    return op;
}

PyObject* new_pooled_request() {
    // Always the exact Request type, which is what pop_pooled accepts from the request pool.
    return request_new(&RequestType, nullptr, nullptr);
}

// Request(method, url, headers).
static int request_construct(PyObject* self, PyObject* method, PyObject* url, PyObject* headers) {
    // All three arguments are checked and the URL parsed before any field changes, so a bad
    // argument leaves the request as it was. A non-empty url fills _url, and _path and _raw_query
    // come from its parsed path and query; a url of b"" or None leaves _url None and the path and
    // query fields untouched.
    if (method != Py_None && !PyUnicode_CheckExact(method)) {
        return capi::argument_type("method", "str", method);
    }
    if (url != Py_None && !PyBytes_CheckExact(url)) return capi::argument_type("url", "bytes", url);
    if (!capi::check_arg(headers, &PyList_Type, "headers", true)) return -1;
    Ref parsed = Ref::borrow(Py_None);
    if (url != Py_None && PyBytes_GET_SIZE(url) > 0) {
        parsed = Ref::steal(G.url_functions->from_bytes(url));
        if (!parsed) return -1;
    }
    // Failing here leaves the method and URL fields unchanged, since they are set only afterwards.
    if (message_set_headers(self, headers, true) < 0) return -1;
    Ref interned = Ref::steal(intern_method_str(method));
    if (!interned) return -1;
    Request* r = as_request(self);
    set_field(r->method, interned.get());
    set_field(r->_url, parsed.get());
    set_field(r->_session, Py_None);
    if (parsed.get() != Py_None) {
        ::URL* u = reinterpret_cast<::URL*>(parsed.get());
        set_field(r->_path, u->path);
        set_field(r->_raw_query, u->query);
    }
    return 0;
}

static const capi::Signature<3> request_sig{"Request", {"method", "url", "headers"}, 3};

static int request_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    // The tuple-and-dict path for Request(...); request_vectorcall below parses the same signature
    // and constructs a fresh object itself.
    if (!capi::parse_tuple_dict(request_sig, args, kwargs, a)) return -1;
    return request_construct(self, a[0], a[1], a[2]);
}

static PyObject* request_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    PyObject* a[3];
    if (!request_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    // Allocates through the tp_alloc of the type being called.
    Ref self = Ref::steal(request_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self || request_construct(self.get(), a[0], a[1], a[2]) < 0) return nullptr;
    return self.release();
}

// --- reset, dispose, the arena -----------------------------------------------------------

// Closes the files of a cached form (its values are lists of parts, or single parts), so
// that a pooled request never keeps an upload's temporary file.
static int close_form_files(Request* r) {
    if (!PyDict_Check(r->base._form_data)) return 0;
    // Held: closing a file may run code that replaces _form_data. PyDict_Values takes a snapshot
    // list, so dict changes during the closes do not disturb the loop. Example: {"a": [p1, p2],
    // "b": p3} closes the files of p1, p2 and p3; a part without a file attribute, or whose file
    // is false, is skipped.
    Ref form = Ref::borrow(r->base._form_data);
    Ref values = Ref::steal(PyDict_Values(form.get()));
    if (!values) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        PyObject* value = PyList_GET_ITEM(values.get(), i);
        Ref parts =
            Ref::steal(PyList_Check(value) || PyTuple_Check(value) ? PySequence_Tuple(value)
                                                                   : PyTuple_Pack(1, value));
        if (!parts) return -1;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(parts.get()); ++j) {
            Ref file;
            if (optional_attr(PyTuple_GET_ITEM(parts.get(), j), S.file, file) < 0) return -1;
            if (!file) continue;
            int truth = PyObject_IsTrue(file.get());
            if (truth < 0) return -1;
            if (truth && !Ref::steal(PyObject_CallMethodNoArgs(file.get(), S.close))) return -1;
        }
    }
    return 0;
}

static int reset_body(PyObject* self) {
    Request* r = as_request(self);
    // The order matters: form files are closed while _form_data still holds the form, and the new
    // header list is made before any field changes, so a failure up to here leaves the request
    // untouched.
    if (close_form_files(r) < 0) return -1;
    Ref headers = Ref::steal(PyList_New(0));
    if (!headers) return -1;
    // The method, path and raw query get the empty str rather than None.
    set_field(r->method, S.empty);
    set_field(r->_path, S.empty);
    set_field(r->_raw_query, S.empty);
    for (PyObject** f :
         {&r->_url, &r->route_values, &r->scope, &r->base.scope_protocol, &r->_user, &r->_di_scope,
          &r->state, &r->_session, &r->_base_path, &r->_original_client_ip, &r->_host, &r->_scheme,
          &r->base.context, &r->services, &r->base._form_data, &r->base._headers}) {
        clear_field(*f);
    }
    // The old list's tuples, emptied, are refilled by the next request's headers.
    PyObject* old = r->base._raw_headers;
    r->base._raw_headers = headers.release();
    // Only one spare list is kept: when none is held the old header list's emptied tuples are
    // stored for the next acquire, and when one is already held the old list is dropped.
    if (!r->_spare_headers) {
        r->_spare_headers = recycle_header_list(old);
    } else {
        Py_DECREF(old);
    }
    clear_field(r->_is_disconnected);
    if (r->base.content != Py_None) {
        // Held: a redefined dispose may replace the content.
        Ref content = Ref::borrow(r->base.content);
        // A failed dispose returns -1 with the content still set and the arena not rewound.
        if (G.content_methods->dispose(content.get()) < 0) return -1;
        set_field(r->base.content, Py_None);
    }
    if (r->_arena_initialized) r->_arena.offset = 0;  // the memory stays for the next request
    return 0;
}

// Closes the files of a cached form and disposes the content; the fields stay as they are.
static int dispose_body(PyObject* self) {
    Request* r = as_request(self);
    if (close_form_files(r) < 0) return -1;
    Ref content = Ref::borrow(r->base.content);  // __bool__ may replace it
    // A content that tests false gives 0 and is not disposed; a failed test gives -1.
    int truth = content_truth(content.get());
    if (truth <= 0) return truth;
    return G.content_methods->dispose(content.get());
}

static void* alloc_scratchpad(PyObject* self, size_t size, size_t alignment) {
    Request* r = as_request(self);
    // The arena is set up on first use with 65536 bytes, and an alignment of 0 means 64. Memory
    // handed out stays in place until reset_body rewinds the offset or dealloc destroys the arena.
    if (!r->_arena_initialized) {
        if (scratchpad_init(&r->_arena, 65536) != TIDEWELL_OK) return nullptr;
        r->_arena_initialized = 1;
    }
    void* out = nullptr;
    // A failed setup or allocation gives null; after a failed setup the flag stays 0, so the next
    // call tries the setup again.
    if (scratchpad_alloc(&r->_arena, size, alignment ? alignment : 64, &out) != TIDEWELL_OK) {
        return nullptr;
    }
    return out;
}

static int expect_100_continue_body(PyObject* self) {
    // An absent header gives None and 0. The value must be bytes; it matches only with the exact
    // length of "100-continue", 12 bytes, compared without regard to ASCII case. Example:
    // b"100-Continue" gives 1, while b"100-continue " with a trailing space gives 0.
    Ref value = Ref::steal(get_first_header_prepared(self, K.expect));
    if (!value) return -1;
    if (value.get() == Py_None) return 0;
    if (!PyBytes_Check(value.get())) return capi::expected_type("bytes", value.get());
    static constexpr char kWanted[] = "100-continue";
    if (PyBytes_GET_SIZE(value.get()) != sizeof kWanted - 1) return 0;
    const char* p = PyBytes_AS_STRING(value.get());
    for (size_t i = 0; i < sizeof kWanted - 1; ++i) {
        // Adding 32 turns an ASCII capital into its lower-case letter; every other byte is
        // compared unchanged.
        char c = (p[i] >= 'A' && p[i] <= 'Z') ? static_cast<char>(p[i] + 32) : p[i];
        if (c != kWanted[i]) return 0;
    }
    return 1;
}

// --- the native table --------------------------------------------------------------------

enum { kExpect, kReset, kGetQueryParam, kGetQueryParams, kRequestSlots };
// One slot per entry of the enum; slot_names must list the names in the same order, since
// init_request_slots pairs them by index.
static capi::OverrideSlot slots[kRequestSlots];
static const char* const slot_names[kRequestSlots] = {"expect_100_continue", "reset",
                                                      "get_query_param", "get_query_params"};

static int expect_100_continue(PyObject* self) {
    // Each table entry goes through its slot, so a redefined method runs when there is one, and
    // the native body otherwise.
    return dispatch_truth(slots[kExpect], self, {}, [&] { return expect_100_continue_body(self); });
}

static int reset(PyObject* self) {
    return dispatch_status(slots[kReset], self, {}, [&] { return reset_body(self); });
}

static PyObject* get_query_param(PyObject* self, PyObject* name, PyObject* default_value) {
    // An absent default becomes None before the call, so both paths receive two arguments.
    PyObject* def = default_value ? default_value : Py_None;
    return dispatch(slots[kGetQueryParam], self, {name, def}, nullptr, nullptr,
                    [&] { return query_param(self, name, def); });
}

static bool is_list(PyObject* o) {
    return PyList_Check(o);
}

static PyObject* get_query_params(PyObject* self, PyObject* name) {
    // The result of a redefined method is tested with is_list, and "list" names the expected type.
    return dispatch(slots[kGetQueryParams], self, {name}, "list", is_list,
                    [&] { return query_params(self, name); });
}

// Not const: the Message slots are copied in at init (they live in another file).
RequestMethods request_methods = {
    .expect_100_continue = expect_100_continue,
    .reset = reset,
    .alloc_scratchpad = alloc_scratchpad,
    .get_query_param = get_query_param,
    .get_query_params = get_query_params,
};

int init_request_slots() {
    // The Message entries are copied in by value; init_module calls init_message_slots before
    // this.
    request_methods.base = message_methods;
    for (int i = 0; i < kRequestSlots; ++i) {
        if (slots[i].init(&RequestType, slot_names[i]) < 0) return -1;
    }
    return 0;
}

// --- interpreter methods -----------------------------------------------------------------

static PyObject* py_expect_100_continue(PyObject* self, PyObject*) {
    // The interpreter methods call the native bodies directly rather than the table entries, which
    // are the ones that look for a redefined method.
    int r = expect_100_continue_body(self);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

static PyObject* py_reset(PyObject* self, PyObject*) {
    return none_or_error(reset_body(self));
}

static PyObject* py_dispose(PyObject* self, PyObject*) {
    return none_or_error(dispose_body(self));
}

static PyObject* py_scratchpad_arena_stats(PyObject* self, PyObject*) {
    Request* r = as_request(self);
    // Before the first scratch allocation there is no arena, and the answer is (0, 0, False).
    if (!r->_arena_initialized) return Py_BuildValue("(iiO)", 0, 0, Py_False);
    return Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(r->_arena.capacity),
                         static_cast<Py_ssize_t>(r->_arena.offset), Py_True);
}

static const capi::Signature<2> query_param_sig{"Request.get_query_param", {"name", "default"}, 1};
static PyObject* py_get_query_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    PyObject* a[2];
    if (!query_param_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return query_param(self, a[0], a[1] ? a[1] : Py_None);
}

static const capi::Signature<1> query_params_sig{"Request.get_query_params", {"name"}, 1};
static PyObject* py_get_query_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    PyObject* a[1];
    if (!query_params_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return query_params(self, a[0]);
}

// Request.incoming(method, path, query, headers, scope=None): a request from the pool.
static const capi::Signature<5> incoming_sig{
    "Request.incoming", {"method", "path", "query", "headers", "scope"}, 4};
static PyObject* py_incoming(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    PyObject* a[5];
    if (!incoming_sig.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* method = a[0];
    // Headers are checked before the method is converted. A bytes method is turned into text: the
    // core's shared str when it has one, else a Latin-1 decoding, which maps every byte to one
    // character and so never fails on content. Example: b"PATCH" becomes "PATCH".
    if (!capi::check_arg(a[3], &PyList_Type, "headers", true)) return nullptr;
    Ref text;
    if (PyBytes_Check(method)) {
        const char* data = PyBytes_AS_STRING(method);
        Py_ssize_t n = PyBytes_GET_SIZE(method);
        PyObject* shared = n ? get_interned_method_str(data, static_cast<size_t>(n)) : nullptr;
        text = Ref::steal(shared ? Py_NewRef(shared) : PyUnicode_DecodeLatin1(data, n, nullptr));
        if (!text) return nullptr;
        method = text.get();
    } else if (method == Py_None) {
        // None gets the error a decode call on None would give.
        return capi::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'decode'");
    } else if (!PyUnicode_CheckExact(method)) {
        return capi::argument_type("method", "str", method);
    }
    // Goes through the exported table, so the request comes from the pool as with acquire_request;
    // a missing scope becomes None.
    return messages_functions.acquire_request(method, a[1], a[2], a[3], a[4] ? a[4] : Py_None);
}

static PyObject* request_repr(PyObject* self) {
    // The exact type reads the URL natively; a subclass goes through the url attribute, so a
    // redefined url is used.
    Ref url = Ref::steal(Py_IS_TYPE(self, &RequestType) ? request_url(self)
                                                        : PyObject_GetAttr(self, S.url));
    if (!url) return nullptr;
    Ref text;
    if (PyObject_TypeCheck(url.get(), G.url_type)) {
        PyObject* value = reinterpret_cast<::URL*>(url.get())->value;
        // A repr must not fail on a target that is not UTF-8.
        text = Ref::steal(
            PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "replace"));
    } else {
        text = Ref::steal(PyObject_Str(url.get()));
    }
    if (!text) return nullptr;
    Ref method = Ref::borrow(as_request(self)->method);  // any object: held across its str()
    // %S formats the method with str(), so a None method shows as None.
    return PyUnicode_FromFormat("<Request %S %U>", method.get(), text.get());
}

[[gnu::cold]] static PyObject* py_no_pickling(PyObject* self, PyObject*) {
    // Used for both __reduce__ and __getstate__, so pickling fails with a TypeError naming the
    // object's own type, subclasses included.
    return PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
}

PyMethodDef request_methods_def[] = {
    {"expect_100_continue", py_expect_100_continue, METH_NOARGS,
     PyDoc_STR("expect_100_continue($self, /)\n--\n\n"
               "Whether the client asked for 100-continue in an expect header.")},
    {"reset", py_reset, METH_NOARGS,
     PyDoc_STR("reset($self, /)\n--\n\n"
               "Clears the request for reuse by the pool; the scratch arena is rewound.")},
    {"dispose", py_dispose, METH_NOARGS,
     PyDoc_STR("dispose($self, /)\n--\n\n"
               "Closes the files of the parsed form and disposes the content.")},
    {"scratchpad_arena_stats", py_scratchpad_arena_stats, METH_NOARGS,
     PyDoc_STR("scratchpad_arena_stats($self, /)\n--\n\n"
               "(capacity, offset, True) of the scratch arena, (0, 0, False) before its "
               "first use.")},
    {"get_query_param", MESSAGES_FASTCALL(get_query_param),
     PyDoc_STR("get_query_param($self, name, default=None)\n--\n\n"
               "The first value of `name` in the query string, '' when it has no value, "
               "`default` when it is absent.")},
    {"get_query_params", MESSAGES_FASTCALL(get_query_params),
     PyDoc_STR("get_query_params($self, name)\n--\n\n"
               "Every value of `name` in the query string, in order.")},
    {"get_cookie", capi::fastcall(py_request_get_cookie), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("get_cookie($self, name)\n--\n\nThe value of the cookie `name`, or None.")},
    {"set_cookie", capi::fastcall(py_request_set_cookie), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("set_cookie($self, name, value)\n--\n\n"
               "Adds a cookie to the request's cookie header.")},
    {"incoming", MESSAGES_FASTCALL(incoming) | METH_STATIC,
     PyDoc_STR("incoming(method, path, query, headers, scope=None)\n--\n\n"
               "A request from the pool (acquire_request); a bytes method is decoded.")},
    {"__reduce__", py_no_pickling, METH_NOARGS, nullptr},
    {"__getstate__", py_no_pickling, METH_NOARGS, nullptr},
    {nullptr},
};

// --- the type ----------------------------------------------------------------------------

// clang-format off
PyTypeObject RequestType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.messages.Request",
    .tp_basicsize = sizeof(Request),
    .tp_dealloc = request_dealloc,
    .tp_repr = request_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Request(method, url, headers)\n--\n\n"
                        "An incoming HTTP request. Servers take them from the pool "
                        "(acquire_request) instead."),
    .tp_traverse = request_traverse,
    .tp_clear = request_clear,
    .tp_methods = request_methods_def,
    .tp_getset = request_getset,
    .tp_base = &MessageType,
    .tp_init = request_init,
    .tp_new = request_new,
    .tp_vectorcall = request_vectorcall,
};
// clang-format on

}  // namespace tidewell::messages
