// Response: status, cookies kept as set-cookie headers, reset for the pool, and the
// native table.
#include "messages_internal.h"

namespace tidewell::messages {

namespace {

// Fills the Message part first, then sets both Response-only object fields to None, so every
// object field holds an object before any constructor runs; status keeps whatever tp_alloc left.
void response_init_fields(Response* r) {
    message_init_fields(&r->base);
    r->state = Py_None;
    r->_context = Py_None;
}

// Visits the two Response-only fields itself and hands the inherited Message fields to
// message_traverse.
int response_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(as_response(op)->state);
    Py_VISIT(as_response(op)->_context);
    return message_traverse(op, visit, arg);
}

// Puts None back rather than null in state and _context, then clears the Message fields; tp_clear
// must return 0.
int response_clear(PyObject* op) {
    set_field(as_response(op)->state, Py_None);
    set_field(as_response(op)->_context, Py_None);
    message_clear_fields(&as_response(op)->base);
    return 0;
}

// Untracks first, so a collection cannot traverse the object while its fields are being released.
// Weak references are cleared only when the list exists, and the memory goes back through the
// object's own type's tp_free, which also serves subclasses.
void response_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    if (as_response(op)->base._weakreflist) PyObject_ClearWeakRefs(op);
    response_clear(op);
    Py_TYPE(op)->tp_free(op);
}

// Arguments are ignored: fields only get placeholders here, and the real values come from
// response_init or response_construct.
PyObject* response_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* op = type->tp_alloc(type, 0);  // status 0 until a constructor sets it
    if (op) response_init_fields(as_response(op));
    return op;
}

// Fails on a non-int or an int too large for C int (PyLong_AsInt sets the error), and on a value
// status_in_range refuses. A genuine -1 with no error pending falls through to the range check.
// *status is written only on success, so callers keep their old value otherwise.
bool as_status(PyObject* value, int* status) {
    int converted = PyLong_AsInt(value);
    if (converted == -1 && PyErr_Occurred()) return false;
    if (!status_in_range(converted)) return false;
    *status = converted;
    return true;
}

// Response(status, headers, content) on a new object: a non-empty list is shared as the
// raw header list, an empty or missing one replaced by a new list.
int response_construct(PyObject* self, int status, PyObject* headers, PyObject* content) {
    // Both type checks run before any field changes, so a failed call leaves the object exactly as
    // response_new made it.
    if (!capi::check_arg(headers, &PyList_Type, "headers", true) ||
        !capi::check_arg(content, G.content_type, "content", true)) {
        return -1;
    }
    Response* r = as_response(self);
    // Example: Response(200, [(b"x", b"y")]) keeps that very list object, so later header changes
    // show through the caller's list. Response(200, []) gets a fresh list, so the caller's empty
    // list is never touched.
    Ref list = Ref::steal(headers != Py_None && PyList_GET_SIZE(headers) > 0 ? Py_NewRef(headers)
                                                                             : PyList_New(0));
    if (!list) return -1;
    set_field(r->base._raw_headers, list.get());
    r->status = status;
    set_field(r->base.content, content);
    return 0;
}

const capi::Signature<3> response_sig{"Response", {"status", "headers", "content"}, 1};

// tp_init path. It parses the same signature as response_vectorcall; absent optional arguments
// arrive as null and become None.
int response_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!capi::parse_tuple_dict(response_sig, args, kwargs, a)) return -1;
    int status;
    if (!as_status(a[0], &status)) return -1;
    return response_construct(self, status, a[1] ? a[1] : Py_None, a[2] ? a[2] : Py_None);
}

// Fast path for calling the type: allocation and construction happen in one step through
// new_response, with no separate tp_init call. The callable itself is used as the type to
// allocate.
PyObject* response_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    PyObject* a[3];
    if (!response_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    int status;
    if (!as_status(a[0], &status)) return nullptr;
    return new_response(reinterpret_cast<PyTypeObject*>(type), status, a[1] ? a[1] : Py_None,
                        a[2] ? a[2] : Py_None);
}

// --- cookies -----------------------------------------------------------------------------

// The Cookie of one set-cookie value (which must be bytes).
PyObject* parse_set_cookie(PyObject* value) {
    // Non-bytes values raise a type error naming bytes; bytes go to the cookie module's parser.
    if (!PyBytes_Check(value)) return capi::expected_type("bytes", value);
    return G.cookie_functions->parse_cookie(value);
}

PyObject* cookie_name(PyObject* cookie) {
    // Reads _name directly for Cookie instances, subclasses included, and falls back to the name
    // attribute only for other objects.
    if (PyObject_TypeCheck(cookie, G.cookie_type)) {
        return Py_NewRef(reinterpret_cast<::Cookie*>(cookie)->_name);
    }
    return PyObject_GetAttrString(cookie, "name");
}

// Calls `visit(cookie)` for the cookie of each set-cookie header, in order, until it
// returns non-zero; returns that, 0 at the end, -1 on error.
template <class Visit>
int each_cookie(PyObject* self, Visit&& visit) {
    // A None result becomes the same TypeError Python raises when iterating None.
    Ref values = Ref::steal(get_headers_prepared(self, K.set_cookie));
    if (!values) return -1;
    if (values.get() == Py_None) {
        return capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    }
    // The size is read again on each turn, because the visitor may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        Ref value = Ref::borrow(PyList_GET_ITEM(values.get(), i));
        Ref cookie = Ref::steal(parse_set_cookie(value.get()));
        if (!cookie) return -1;
        // Visitor contract: 0 continues, a positive value stops the walk and is returned, and a
        // negative value reports an error that is already set.
        int r = visit(cookie.get());
        if (r) return r;
    }
    return 0;
}

bool check_name(PyObject* name) {
    // Only None or an exact str passes; str subclasses are refused with an argument type error.
    if (name == Py_None || PyUnicode_CheckExact(name)) return true;
    capi::argument_type("name", "str", name);
    return false;
}

// Returns 1, 0 or -1 as PyObject_RichCompareBool does. With name None, a cookie matches only if
// its name compares equal to None.
int same_name(PyObject* cookie, PyObject* name) {
    Ref own = Ref::steal(cookie_name(cookie));
    if (!own) return -1;
    return PyObject_RichCompareBool(own.get(), name, Py_EQ);
}

// PyDict_SetItem overwrites, so a later header wins. Example: set-cookie a=1 then a=2 maps "a" to
// the second cookie.
PyObject* py_get_cookies(PyObject* self, PyObject*) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    int r = each_cookie(self, [&](PyObject* cookie) {
        Ref name = Ref::steal(cookie_name(cookie));
        return name && PyDict_SetItem(out.get(), name.get(), cookie) == 0 ? 0 : -1;
    });
    return r < 0 ? nullptr : out.release();
}

const capi::Signature<1> get_cookie_sig{"Response.get_cookie", {"name"}, 1};
PyObject* py_get_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    PyObject* a[1];
    if (!get_cookie_sig.parse(args, nargs, kwnames, a) || !check_name(a[0])) return nullptr;
    PyObject* found = nullptr;
    // Returning same (1) on a match ends each_cookie, so found holds the first match. On an error,
    // r is -1 and found stays null.
    int r = each_cookie(self, [&](PyObject* cookie) {
        int same = same_name(cookie, a[0]);
        if (same > 0) found = Py_NewRef(cookie);
        return same;
    });
    if (r < 0) return nullptr;
    return found ? found : Py_NewRef(Py_None);
}

// Appends rather than replaces, so setting the same name twice gives two headers: get_cookies then
// reports the later one and get_cookie the earlier. The header name is the shared
// G.set_cookie_name.
int set_cookie_body(PyObject* self, PyObject* cookie) {
    if (!capi::check_arg(cookie, G.cookie_type, "cookie", false)) return -1;
    Ref value = Ref::steal(G.cookie_functions->write_cookie_for_response(cookie));
    // A response made by the allocator alone has no list yet: it gets one, as for every
    // other header operation.
    if (!value || ensure_raw_headers(self) < 0) return -1;
    Ref pair = Ref::steal(PyTuple_Pack(2, G.set_cookie_name, value.get()));
    return pair ? PyList_Append(as_message(self)->_raw_headers, pair.get()) : -1;
}

const capi::Signature<1> set_cookie_sig{"Response.set_cookie", {"cookie"}, 1};
PyObject* py_set_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    PyObject* a[1];
    if (!set_cookie_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return none_or_error(set_cookie_body(self, a[0]));
}

const capi::Signature<1> set_cookies_sig{"Response.set_cookies", {"cookies"}, 1};
PyObject* py_set_cookies(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    PyObject* a[1];
    if (!set_cookies_sig.parse(args, nargs, kwnames, a)) return nullptr;
    // None gets Python's iteration TypeError. Any other non-list is refused by check_arg, whose
    // false flag disallows None.
    if (a[0] == Py_None) return capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    if (!capi::check_arg(a[0], &PyList_Type, "cookies", false)) return nullptr;
    // Checked before any is set, so a wrong element sets none of them.
    Ref cookies = Ref::steal(PyList_GetSlice(a[0], 0, PyList_GET_SIZE(a[0])));
    if (!cookies) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cookies.get()); ++i) {
        if (!capi::check_arg(PyList_GET_ITEM(cookies.get(), i), G.cookie_type, "cookie", false)) {
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cookies.get()); ++i) {
        Ref r = Ref::steal(
            PyObject_CallMethodOneArg(self, S.set_cookie, PyList_GET_ITEM(cookies.get(), i)));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

const capi::Signature<1> unset_cookie_sig{"Response.unset_cookie", {"name"}, 1};
PyObject* py_unset_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* a[1];
    if (!unset_cookie_sig.parse(args, nargs, kwnames, a) || !check_name(a[0])) return nullptr;
    // The expiry is G.utcnow() minus G.one_year, a moment already past. The Cookie is built
    // positionally as (name, S.empty, expires), so it carries no value.
    Ref now = Ref::steal(PyObject_CallNoArgs(G.utcnow));
    Ref expires = Ref::steal(now ? PyNumber_Subtract(now.get(), G.one_year) : nullptr);
    if (!expires) return nullptr;
    PyObject* cookie_args[3] = {a[0], S.empty, expires.get()};
    Ref cookie = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(G.cookie_type), cookie_args, 3, nullptr));
    if (!cookie) return nullptr;
    // Goes through set_cookie by name, so overrides apply, and returns that call's result
    // unchanged.
    return PyObject_CallMethodOneArg(self, S.set_cookie, cookie.get());
}

const capi::Signature<1> remove_cookie_sig{"Response.remove_cookie", {"name"}, 1};
PyObject* py_remove_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    PyObject* a[1];
    if (!remove_cookie_sig.parse(args, nargs, kwnames, a) || !check_name(a[0])) return nullptr;
    // Works on whole header tuples rather than parsed values, because remove_headers needs the
    // exact tuples it is to remove.
    Ref tuples = Ref::steal(message_methods.get_headers_tuples(self, G.set_cookie_name));
    Ref found = Ref::steal(tuples ? PyList_New(0) : nullptr);
    if (!found) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tuples.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(tuples.get(), i);
        // PyTuple_GET_ITEM does no bounds check, so the shape is verified before item 1 is read.
        if (!PyTuple_Check(item)) return capi::expected_type("tuple", item);
        if (PyTuple_GET_SIZE(item) < 2) {
            return capi::raise(PyExc_IndexError, "tuple index out of range");
        }
        Ref cookie = Ref::steal(parse_set_cookie(PyTuple_GET_ITEM(item, 1)));
        if (!cookie) return nullptr;
        int same = same_name(cookie.get(), a[0]);
        // Every matching tuple is collected, so duplicate headers for one name are all removed.
        // Appending happens only on a match.
        if (same < 0 || (same && PyList_Append(found.get(), item) < 0)) return nullptr;
    }
    // When nothing matches, None is returned without calling remove_headers.
    if (PyList_GET_SIZE(found.get()) == 0) Py_RETURN_NONE;
    return none_or_error(message_methods.remove_headers(self, found.get()));
}

// --- status, reset -----------------------------------------------------------------------

int is_redirect_body(PyObject* self) {
    // Only these five codes count; 300, 304 and every other status give 0.
    switch (as_response(self)->status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return 1;
        default:
            return 0;
    }
}

// The new list is made before anything changes, so an allocation failure leaves the response
// untouched. Status returns to 200, not the 0 of response_new.
int reset_body(PyObject* self) {
    Response* r = as_response(self);
    Ref headers = Ref::steal(PyList_New(0));
    if (!headers) return -1;
    r->status = 200;
    for (PyObject** f : {&r->state, &r->base.context, &r->base.scope_protocol, &r->base._form_data,
                         &r->base._headers}) {
        clear_field(*f);
    }
    // A fresh list replaces the old one instead of emptying it in place, so a list shared with a
    // constructor's caller keeps its items.
    set_field(r->base._raw_headers, headers.get());
    // Content is disposed last. If dispose fails, -1 comes back with status and headers already
    // reset but content still set.
    if (r->base.content != Py_None) {
        // Held: a redefined dispose may replace the content.
        Ref content = Ref::borrow(r->base.content);
        if (G.content_methods->dispose(content.get()) < 0) return -1;
        set_field(r->base.content, Py_None);
    }
    return 0;
}

// Indexes into slots; kResponseSlots is their count.
enum { kIsRedirect, kReset, kResponseSlots };
capi::OverrideSlot slots[kResponseSlots];

int is_redirect(PyObject* self) {
    // Native callers reach this through response_methods. dispatch_truth runs a Python subclass's
    // redefinition when the slot finds one, and the built-in body otherwise.
    return dispatch_truth(slots[kIsRedirect], self, {}, [&] { return is_redirect_body(self); });
}

int reset(PyObject* self) {
    return dispatch_status(slots[kReset], self, {}, [&] { return reset_body(self); });
}

PyObject* py_is_redirect(PyObject* self, PyObject*) {
    // Runs the body directly, not the dispatching wrapper, because this function is itself the
    // built-in method.
    return PyBool_FromLong(is_redirect_body(self));
}

PyObject* py_reset(PyObject* self, PyObject*) {
    return none_or_error(reset_body(self));
}

PyObject* response_repr(PyObject* self) {
    // Example: status 404 gives "<Response 404>".
    return PyUnicode_FromFormat("<Response %d>", as_response(self)->status);
}

PyObject* get_status(PyObject* self, void*) {
    return PyLong_FromLong(as_response(self)->status);
}

int set_status(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute is refused through no_delete.
    if (!value) return no_delete();
    int status;  // a refused value leaves the old status
    if (!as_status(value, &status)) return -1;
    as_response(self)->status = status;
    return 0;
}

PyObject* get_reason(PyObject* self, void*) {
    Ref status = Ref::steal(PyLong_FromLong(as_response(self)->status));
    // Calls G.http_status with the status and reads phrase from the result. If the call fails for
    // a status, that error propagates as the attribute error.
    Ref member = Ref::steal(status ? PyObject_CallOneArg(G.http_status, status.get()) : nullptr);
    return member ? PyObject_GetAttr(member.get(), S.phrase) : nullptr;
}

PyObject* get_cookies_view(PyObject* self, void*) {
    // Calls get_cookies by name on every read, so each access builds a new dict and honours an
    // override.
    return PyObject_CallMethodNoArgs(self, S.get_cookies);
}

const capi::TypedField f_state{"state", offsetof(Response, state), nullptr,
                               nullptr, capi::TypedField::Any,     capi::TypedField::StoreNone};
const capi::TypedField f_context{
    "_context", offsetof(Response, _context), nullptr,
    nullptr,    capi::TypedField::Any,        capi::TypedField::StoreNone};

// reason and cookies have no setter, so they are read-only.
PyGetSetDef response_getset[] = {
    {"status", get_status, set_status, PyDoc_STR("The HTTP status code."), nullptr},
    {"state", capi::field_get, capi::field_set, PyDoc_STR("A free slot."),
     const_cast<capi::TypedField*>(&f_state)},
    {"_context", capi::field_get, capi::field_set, nullptr,
     const_cast<capi::TypedField*>(&f_context)},
    {"reason", get_reason, nullptr, PyDoc_STR("The standard reason phrase of the status."),
     nullptr},
    {"cookies", get_cookies_view, nullptr, PyDoc_STR("get_cookies()"), nullptr},
    {nullptr},
};

PyMethodDef response_methods_def[] = {
    {"get_cookies", py_get_cookies, METH_NOARGS,
     PyDoc_STR("get_cookies($self, /)\n--\n\n"
               "The cookies of the set-cookie headers by name; a later one wins.")},
    {"get_cookie", MESSAGES_FASTCALL(get_cookie),
     PyDoc_STR("get_cookie($self, name)\n--\n\n"
               "The first cookie named `name` among the set-cookie headers, or None.")},
    {"set_cookie", MESSAGES_FASTCALL(set_cookie),
     PyDoc_STR("set_cookie($self, cookie)\n--\n\nAdds a set-cookie header for the cookie.")},
    {"set_cookies", MESSAGES_FASTCALL(set_cookies),
     PyDoc_STR("set_cookies($self, cookies)\n--\n\nset_cookie for each cookie of a list.")},
    {"unset_cookie", MESSAGES_FASTCALL(unset_cookie),
     PyDoc_STR("unset_cookie($self, name)\n--\n\n"
               "Tells the client to drop the cookie: an empty value that expired a year ago.")},
    {"remove_cookie", MESSAGES_FASTCALL(remove_cookie),
     PyDoc_STR("remove_cookie($self, name)\n--\n\n"
               "Removes the response's own set-cookie headers for `name`.")},
    {"is_redirect", py_is_redirect, METH_NOARGS,
     PyDoc_STR("is_redirect($self, /)\n--\n\nWhether the status is 301, 302, 303, 307 or 308.")},
    {"reset", py_reset, METH_NOARGS,
     PyDoc_STR("reset($self, /)\n--\n\nClears the response for reuse by the pool.")},
    {nullptr},
};

}  // namespace

// Used by response_vectorcall and by native callers. If construction fails, the Ref releases the
// half-built object.
PyObject* new_response(PyTypeObject* type, int status, PyObject* headers, PyObject* content) {
    Ref self = Ref::steal(response_new(type, nullptr, nullptr));
    if (!self || response_construct(self.get(), status, headers, content) < 0) return nullptr;
    return self.release();
}

// Not const: the Message slots are copied in at init (they live in another file).
ResponseMethods response_methods = {
    .is_redirect = is_redirect,
    .reset = reset,
};

// Must run after message_methods is filled and before any dispatching call. It copies the Message
// table into response_methods.base and binds both override slots to method names on ResponseType.
// Because of ||, the reset slot is not bound when the is_redirect binding fails.
int init_response_slots() {
    response_methods.base = message_methods;
    return slots[kIsRedirect].init(&ResponseType, "is_redirect") < 0 ||
                   slots[kReset].init(&ResponseType, "reset") < 0
               ? -1
               : 0;
}

// clang-format off
PyTypeObject ResponseType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.messages.Response",
    .tp_basicsize = sizeof(Response),
    .tp_dealloc = response_dealloc,
    .tp_repr = response_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Response(status, headers=None, content=None)\n--\n\n"
                        "An outgoing HTTP response."),
    .tp_traverse = response_traverse,
    .tp_clear = response_clear,
    .tp_methods = response_methods_def,
    .tp_getset = response_getset,
    .tp_base = &MessageType,
    .tp_init = response_init,
    .tp_new = response_new,
    .tp_vectorcall = response_vectorcall,
};
// clang-format on

}  // namespace tidewell::messages
