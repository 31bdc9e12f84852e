// The request and response pools, the request helpers (methods without a body, CORS
// tests, absolute URLs), ensure_bytes, and the module's native function table.
//
// The pools are module-level lists used as stacks: release appends, acquire pops from the
// end, at most _MAX_FREELIST_CAPACITY objects each. Everything runs on the thread that
// holds the interpreter, so an append or a pop needs no lock.
#include "messages_internal.h"

namespace tidewell::messages {

namespace {

// The last object of `pool` when it is exactly of `type`, else null (never an error). The
// pools are module attributes anyone can append to, so anything else found on top is
// dropped; dropping may run code that changes the pool, so its size is read each time,
// and the number of objects dropped in one call is bounded.
PyObject* pop_pooled(PyObject* pool, PyTypeObject* type) {
    // Example: with a foreign object on top of a pooled Request, the first pass drops the foreign
    // object and the second returns the Request. After kMaxFreelistCapacity drops it gives up and
    // returns null, and the caller makes a new object.
    for (Py_ssize_t dropped = 0; dropped < kMaxFreelistCapacity; ++dropped) {
        Py_ssize_t n = PyList_GET_SIZE(pool);
        if (n == 0) return nullptr;
        PyObject* item = PyList_GET_ITEM(pool, n - 1);
        // Shrinking the size takes the item out without touching its reference count: on return
        // that reference passes to the caller, on a drop it is released below.
        Py_SET_SIZE(pool, n - 1);  // the allocation stays for the next append
        if (Py_IS_TYPE(item, type)) [[likely]]
            return item;  // the list's reference becomes the caller's
        // A subclass instance released into the pool may be released again once dropped.
        if (type == &RequestType && PyObject_TypeCheck(item, type)) as_request(item)->_pooled = 0;
        if (type == &ResponseType && PyObject_TypeCheck(item, type)) as_response(item)->_pooled = 0;
        Py_DECREF(item);
    }
    // Reached only after the bound is used up; objects left below stay in the pool for the next
    // call.
    return nullptr;
}

bool check_request(PyObject* request) {
    return capi::check_arg(request, &RequestType, "request", false);
}

// Reads a request view and normalises it to bytes through ensure_bytes; a view that is neither str
// nor bytes gives a ValueError.
PyObject* view_bytes(PyObject* request, PyObject* name, PyObject* (*getter)(PyObject*)) {
    Ref value = Ref::steal(read_view(request, name, getter));
    return value ? ensure_bytes(value.get()) : nullptr;
}

}  // namespace

// Returns a new reference. Subclasses of str and bytes pass the checks; a str is encoded as UTF-8,
// so "é" becomes b"\xc3\xa9", and a str holding a lone surrogate makes the encoding fail.
PyObject* ensure_bytes(PyObject* value) {
    if (PyUnicode_Check(value)) return PyUnicode_AsUTF8String(value);
    if (PyBytes_Check(value)) return Py_NewRef(value);
    return capi::raise(PyExc_ValueError, "Input value must be bytes or str");
}

// Returns 1 or 0, or the error result of argument_type for a non-str. The pointer tests catch the
// shared and interned objects; the comparisons then catch other str objects with the same text.
// The match is case-sensitive: "get" gives 0.
static int method_without_body(PyObject* method) {
    if (method == G.method_get || method == G.method_head || method == G.method_trace) return 1;
    if (!PyUnicode_Check(method)) return capi::argument_type("method", "str", method);
    return PyUnicode_Compare(method, G.method_get) == 0 ||
           PyUnicode_Compare(method, G.method_head) == 0 ||
           PyUnicode_Compare(method, G.method_trace) == 0;
}

static int header_truth(PyObject* request, HeaderKey& key) {
    // An absent header gives None and an empty value gives b"", both false, so the result is 0 for
    // either; a lookup failure gives -1.
    Ref value = Ref::steal(get_first_header_prepared(request, key));
    return value ? PyObject_IsTrue(value.get()) : -1;
}

static int is_cors_request(PyObject* request) {
    // Only a request carrying a non-empty origin header gives 1.
    if (!check_request(request)) return -1;
    return header_truth(request, K.origin);
}

static int is_cors_preflight_request(PyObject* request) {
    // A None method answers 0 before any header is read. Otherwise the method must equal
    // "OPTIONS", then origin and access-control-request-method must both be non-empty; the first
    // test that fails or errors decides the result.
    if (!check_request(request)) return -1;
    Ref method = Ref::borrow(as_request(request)->method);  // held across its __eq__
    if (method.get() != G.method_options) {
        if (method.get() == Py_None) return 0;
        // PyObject_RichCompareBool gives -1 on error, which passes out as is, and 0 when unequal.
        int same = PyObject_RichCompareBool(method.get(), G.method_options, Py_EQ);
        if (same <= 0) return same;
    }
    int cors = header_truth(request, K.origin);
    if (cors <= 0) return cors;
    return header_truth(request, K.request_method);
}

static PyObject* get_request_absolute_url(PyObject* request) {
    if (!check_request(request)) return nullptr;
    Ref url = Ref::steal(read_view(request, S.url, request_url));
    if (!url) return nullptr;
    int absolute;
    // A native URL's flag is read from the struct; any other object is asked for its is_absolute
    // attribute.
    if (PyObject_TypeCheck(url.get(), G.url_type)) {
        absolute = reinterpret_cast<::URL*>(url.get())->is_absolute;
    } else {
        Ref flag = Ref::steal(PyObject_GetAttrString(url.get(), "is_absolute"));
        absolute = flag ? PyObject_IsTrue(flag.get()) : -1;
        if (absolute < 0) return nullptr;
    }
    // An absolute URL is returned itself, with the reference read_view gave.
    if (absolute) return url.release();
    Ref scheme = Ref::steal(view_bytes(request, S.scheme, request_scheme));
    // Each step runs only when the one before succeeded, so the single null test on base covers
    // all three reads.
    Ref host = Ref::steal(scheme ? view_bytes(request, S.host, request_host) : nullptr);
    Ref base = Ref::steal(host ? view_bytes(request, S.base_path, request_base_path) : nullptr);
    if (!base) return nullptr;
    // The server's raw path: bytes under ASGI, text under RSGI (sent as its UTF-8).
    PyObject* raw = as_request(request)->_path;
    Ref path;
    // None and bytes are passed on as they are; build_absolute_url receives None when the request
    // holds no path.
    if (raw == Py_None || PyBytes_Check(raw)) {
        path = Ref::borrow(raw);
    } else if (PyUnicode_Check(raw)) {
        path = Ref::steal(PyUnicode_AsUTF8String(raw));
        if (!path) return nullptr;
    } else {
        return capi::expected_type("bytes", raw);
    }
    return G.url_functions->build_absolute_url(scheme.get(), host.get(), base.get(), path.get());
}

static PyObject* get_absolute_url_to_path(PyObject* request, PyObject* path) {
    // Unlike get_request_absolute_url, the request's URL is not consulted: the result rests on the
    // scheme, host and base path views plus `path`, which may be str or bytes.
    if (!check_request(request)) return nullptr;
    Ref scheme = Ref::steal(view_bytes(request, S.scheme, request_scheme));
    Ref host = Ref::steal(scheme ? view_bytes(request, S.host, request_host) : nullptr);
    Ref base = Ref::steal(host ? view_bytes(request, S.base_path, request_base_path) : nullptr);
    Ref path_bytes = Ref::steal(base ? ensure_bytes(path) : nullptr);
    if (!path_bytes) return nullptr;
    return G.url_functions->build_absolute_url(scheme.get(), host.get(), base.get(),
                                               path_bytes.get());
}

static PyObject* acquire_request(PyObject* method, PyObject* path, PyObject* raw_query,
                                 PyObject* headers, PyObject* scope) {
    // Every argument is checked before the pool is touched, so a rejected call leaves the pool
    // unchanged. The method must be exactly str or None.
    if (method != Py_None && !PyUnicode_CheckExact(method)) {
        return capi::argument_type("method", "str", method);
    }
    if (!capi::check_arg(headers, &PyList_Type, "headers", true)) return nullptr;
    Ref interned = Ref::steal(intern_method_str(method));
    if (!interned) return nullptr;
    Ref self = Ref::steal(pop_pooled(G.req_pool, &RequestType));
    // An empty pool, or one with only foreign objects on top, falls back to a fresh request.
    if (!self && !(self = Ref::steal(new_pooled_request()))) return nullptr;
    Request* r = as_request(self.get());
    Ref raw_headers = Ref::borrow(Py_None);
    if (headers != Py_None) {
        // A recycled request refills the tuples its last reset kept.
        PyObject* spare = r->_spare_headers;
        // The spare list is detached from the request before the copy is attempted; if the copy
        // fails, the popped request is dropped through `self` rather than put back in the pool.
        r->_spare_headers = nullptr;
        raw_headers = Ref::steal(copy_header_list(headers, spare));
        if (!raw_headers) return nullptr;
    }
    // Clearing _pooled lets release_request accept this object again. Fields not set below stay as
    // reset_body or request_init_fields left them.
    r->_pooled = 0;
    set_field(r->method, interned.get());
    set_field(r->_path, path);
    set_field(r->_raw_query, raw_query);
    set_field(r->base._raw_headers, raw_headers.get());
    set_field(r->scope, scope);
    set_field(r->base.scope_protocol, Py_None);
    set_field(r->base.content, Py_None);
    set_field(r->_url, Py_None);
    set_field(r->route_values, Py_None);
    return self.release();
}

static PyObject* acquire_response(int status, PyObject* headers, PyObject* content) {
    // The parser leaves absent arguments null; both become None here.
    headers = headers ? headers : Py_None;
    content = content ? content : Py_None;
    if (!status_in_range(status)) return nullptr;
    // With an empty pool, new_response does all the work, including any checks of headers and
    // content.
    if (PyList_GET_SIZE(G.resp_pool) == 0) {
        return new_response(&ResponseType, status, headers, content);
    }
    if (!capi::check_arg(headers, &PyList_Type, "headers", true) ||
        !capi::check_arg(content, G.content_type, "content", true)) {
        return nullptr;
    }
    // A given list is used itself, not copied, so the caller and the response share it.
    Ref list = Ref::steal(headers == Py_None ? PyList_New(0) : Py_NewRef(headers));
    if (!list) return nullptr;
    Ref self = Ref::steal(pop_pooled(G.resp_pool, &ResponseType));
    // The pool held only foreign objects; `list` is then released and new_response builds the
    // response from the original arguments.
    if (!self) return new_response(&ResponseType, status, headers, content);
    Response* r = as_response(self.get());
    r->_pooled = 0;
    // Only status, headers and content are set; the other fields are as the response's reset left
    // them.
    r->status = status;
    set_field(r->base._raw_headers, list.get());
    set_field(r->base.content, content);
    return self.release();
}

// Resets `object` through its table (so a redefined reset runs) and pushes it, unless the
// pool is full. A second release of an object already in the pool is ignored: two
// acquires must never hand out the same object.
static int release_to(PyObject* pool, PyObject* object, int& pooled, int (*reset)(PyObject*)) {
    // An object already in the pool, or one met with a full pool, is left alone and 0 returned: it
    // is neither reset nor stored.
    if (pooled || PyList_GET_SIZE(pool) >= kMaxFreelistCapacity) return 0;
    // A failed reset returns -1 and leaves the object out of the pool with its flag still 0.
    if (reset(object) < 0) return -1;
    // A redefined reset may have filled the pool meanwhile.
    if (PyList_GET_SIZE(pool) >= kMaxFreelistCapacity) return 0;
    if (PyList_Append(pool, object) < 0) return -1;
    // Set only after the append succeeds, so after a failed append the object can be released
    // again.
    pooled = 1;
    return 0;
}

static int release_request(PyObject* request) {
    // None is accepted and ignored, so a caller may release an unset request without testing it
    // first.
    if (request == Py_None) return 0;
    if (!check_request(request)) return -1;
    return release_to(G.req_pool, request, as_request(request)->_pooled, request_methods.reset);
}

static int release_response(PyObject* response) {
    if (response == Py_None) return 0;
    if (!capi::check_arg(response, &ResponseType, "response", false)) return -1;
    return release_to(G.resp_pool, response, as_response(response)->_pooled,
                      response_methods.reset);
}

// Exported to other modules through capi_table.functions; py_incoming also calls acquire_request
// through this table.
const MessagesFunctions messages_functions = {
    .ensure_bytes = ensure_bytes,
    .method_without_body = method_without_body,
    .is_cors_request = is_cors_request,
    .is_cors_preflight_request = is_cors_preflight_request,
    .get_absolute_url_to_path = get_absolute_url_to_path,
    .get_request_absolute_url = get_request_absolute_url,
    .acquire_request = acquire_request,
    .acquire_response = acquire_response,
    .release_request = release_request,
    .release_response = release_response,
    .parse_charset = parse_charset,
};

// --- interpreter functions ---------------------------------------------------------------

static const capi::Signature<5> acquire_request_sig{
    "acquire_request", {"method", "path", "raw_query", "headers", "scope"}, 5};
// The last member of a Signature is the number of required parameters: all five here, none for
// acquire_response, whose absent arguments arrive as null.
static PyObject* py_acquire_request(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    PyObject* a[5];
    if (!acquire_request_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return acquire_request(a[0], a[1], a[2], a[3], a[4]);
}

static const capi::Signature<3> acquire_response_sig{
    "acquire_response", {"status", "headers", "content"}, 0};
static PyObject* py_acquire_response(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    PyObject* a[3];
    if (!acquire_response_sig.parse(args, nargs, kwnames, a)) return nullptr;
    // Without a status argument the default is 200. An int that does not fit raises OverflowError
    // here; a value that fits, such as -1 or 1000, is left to status_in_range.
    int status = 200;
    if (a[0]) {
        status = PyLong_AsInt(a[0]);
        if (status == -1 && PyErr_Occurred()) return nullptr;
    }
    return acquire_response(status, a[1], a[2]);
}

// Expands to a Signature with one required argument and a wrapper that passes the native result
// through `convert`: none_or_error and truth_or_error turn an int status into an object, as_is
// passes an object result through.
#define ONE_ARG_FUNCTION(name, argname, convert)                                   \
    static const capi::Signature<1> name##_sig{#name, {argname}, 1};               \
    static PyObject* py_##name(PyObject*, PyObject* const* args, Py_ssize_t nargs, \
                               PyObject* kwnames) {                                \
        PyObject* a[1];                                                            \
        if (!name##_sig.parse(args, nargs, kwnames, a)) return nullptr;            \
        return convert(name(a[0]));                                                \
    }

// For native functions that already return a new reference, or null with an error set.
static PyObject* as_is(PyObject* o) {
    return o;
}

ONE_ARG_FUNCTION(release_request, "request", none_or_error)
ONE_ARG_FUNCTION(release_response, "response", none_or_error)
ONE_ARG_FUNCTION(method_without_body, "method", truth_or_error)
ONE_ARG_FUNCTION(is_cors_request, "request", truth_or_error)
ONE_ARG_FUNCTION(is_cors_preflight_request, "request", truth_or_error)
ONE_ARG_FUNCTION(get_request_absolute_url, "request", as_is)

static const capi::Signature<2> absolute_to_path_sig{
    "get_absolute_url_to_path", {"request", "path"}, 2};
static PyObject* py_get_absolute_url_to_path(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    PyObject* a[2];
    if (!absolute_to_path_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return get_absolute_url_to_path(a[0], a[1]);
}

// Added to the module by init_module along with the charset and body functions.
PyMethodDef pool_functions[] = {
    {"acquire_request", MESSAGES_FASTCALL(acquire_request),
     PyDoc_STR("acquire_request(method, path, raw_query, headers, scope)\n--\n\n"
               "A Request from the pool (or a new one). With headers None, the headers are "
               "read from scope.headers when first needed.")},
    {"release_request", MESSAGES_FASTCALL(release_request),
     PyDoc_STR("release_request(request)\n--\n\n"
               "Resets the request and returns it to the pool (unless the pool is full).")},
    {"acquire_response", MESSAGES_FASTCALL(acquire_response),
     PyDoc_STR("acquire_response(status=200, headers=None, content=None)\n--\n\n"
               "A Response from the pool (or a new one).")},
    {"release_response", MESSAGES_FASTCALL(release_response),
     PyDoc_STR("release_response(response)\n--\n\n"
               "Resets the response and returns it to the pool (unless the pool is full).")},
    {"method_without_body", MESSAGES_FASTCALL(method_without_body),
     PyDoc_STR("method_without_body(method)\n--\n\nWhether the method is GET, HEAD or TRACE.")},
    {"is_cors_request", MESSAGES_FASTCALL(is_cors_request),
     PyDoc_STR("is_cors_request(request)\n--\n\nWhether the request has an origin header.")},
    {"is_cors_preflight_request", MESSAGES_FASTCALL(is_cors_preflight_request),
     PyDoc_STR("is_cors_preflight_request(request)\n--\n\n"
               "Whether the request is an OPTIONS request with origin and "
               "access-control-request-method headers.")},
    {"get_request_absolute_url", MESSAGES_FASTCALL(get_request_absolute_url),
     PyDoc_STR("get_request_absolute_url(request)\n--\n\n"
               "The request's URL when absolute, else one built from scheme, host, base path "
               "and path.")},
    {"get_absolute_url_to_path", MESSAGES_FASTCALL(get_absolute_url_to_path),
     PyDoc_STR("get_absolute_url_to_path(request, path)\n--\n\n"
               "The absolute URL of `path` on the request's scheme, host and base path.")},
    {nullptr},
};

}  // namespace tidewell::messages
