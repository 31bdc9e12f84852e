// RouteMatch: the route a path resolved to, its pattern and the captured values.
#include <cstddef>

#include "routing_internal.h"

namespace tidewell::routing {

static inline RouteMatch* as_match(PyObject* o) {
    return reinterpret_cast<RouteMatch*>(o);
}

// A copy of `values` with str values percent-decoded when they hold a '%' and bytes
// values decoded as UTF-8 and percent-decoded; other values are kept.
static PyObject* decode_values(PyObject* values) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    // Only the size is compared afterwards, so an edit that leaves the count unchanged is not
    // detected.
    Py_ssize_t size = PyDict_GET_SIZE(values), pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(values, &pos, &key, &value)) {
        // Each pair starts as the original. Only str values holding a '%' and all bytes values are
        // replaced, so {'id': '42', 'name': 'a%20b'} becomes {'id': '42', 'name': 'a b'}.
        Ref k = Ref::borrow(key), v = Ref::borrow(value);
        if (PyUnicode_Check(value)) {
            // PyUnicode_FindChar returns the index, -1 when there is no '%', or -2 with an
            // exception set.
            Py_ssize_t at = PyUnicode_FindChar(value, '%', 0, PyUnicode_GET_LENGTH(value), 1);
            if (at == -2) return nullptr;
            if (at >= 0) v = Ref::steal(call_unquote(value));
        } else if (PyBytes_Check(value)) {
            // Bytes are decoded as strict UTF-8, so an invalid byte sequence fails the whole match
            // with a decode error.
            Ref text = Ref::steal(PyUnicode_Decode(PyBytes_AS_STRING(value),
                                                   PyBytes_GET_SIZE(value), "utf8", nullptr));
            v = Ref::steal(text ? call_unquote(text.get()) : nullptr);
        }
        // A null v here covers both a failed unquote and a failed decode.
        if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
        // unquote may run arbitrary code; a dict edited meanwhile is not copied silently.
        if (PyDict_GET_SIZE(values) != size) {
            return capi::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
    return out.release();
}

static PyObject* alloc_match(PyTypeObject* type, PyObject* route, PyObject* values) {
    // The pattern is read and the values decoded before allocation, so a failure in either step
    // allocates nothing.
    Ref pattern = Ref::steal(PyObject_GetAttr(route, S.pattern));
    if (!pattern) return nullptr;
    // None or an empty dict is stored as given, with no decoding.
    Ref stored = Ref::borrow(values);
    if (values != Py_None && PyDict_GET_SIZE(values) > 0) {
        stored = Ref::steal(decode_values(values));
        if (!stored) return nullptr;
    }
    auto* self = as_match(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->pattern = pattern.release();
    self->_values = stored.release();
    self->route = Py_NewRef(route);
    return reinterpret_cast<PyObject*>(self);
}

PyObject* new_route_match(PyObject* route, PyObject* values) {
    return alloc_match(&RouteMatchType, route, values);
}

// route is required and values is optional.
static const capi::Signature<2> match_sig{"RouteMatch", {"route", "values"}, 1};

static PyObject* parse_and_alloc(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    PyObject* a[2];
    if (!match_sig.parse(args, nargs, kwnames, a)) return nullptr;
    // An omitted values becomes None, which this check accepts alongside a dict.
    PyObject* values = a[1] ? a[1] : Py_None;
    if (!capi::check_arg(values, &PyDict_Type, "values", true)) return nullptr;
    return alloc_match(type, a[0], values);
}

static PyObject* match_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
    return parse_and_alloc(reinterpret_cast<PyTypeObject*>(type), args, PyVectorcall_NARGS(nargsf),
                           kwnames);
}

// Same steps as parse_and_alloc, reached when the type is created through tp_new rather than
// vectorcall.
static PyObject* match_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(match_sig, args, kwargs, a)) return nullptr;
    PyObject* values = a[1] ? a[1] : Py_None;
    if (!capi::check_arg(values, &PyDict_Type, "values", true)) return nullptr;
    return alloc_match(type, a[0], values);
}

// static_result holds a tuple that contains the route, so it is visited like the other fields.
static int match_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(as_match(op)->pattern);
    Py_VISIT(as_match(op)->_values);
    Py_VISIT(as_match(op)->route);
    Py_VISIT(as_match(op)->static_result);
    return 0;
}

static int match_clear(PyObject* op) {
    Py_CLEAR(as_match(op)->pattern);
    Py_CLEAR(as_match(op)->_values);
    Py_CLEAR(as_match(op)->route);
    Py_CLEAR(as_match(op)->static_result);
    return 0;
}

static void match_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    match_clear(op);
    Py_TYPE(op)->tp_free(op);
}

static PyObject* match_repr(PyObject* op) {
    // The members are writable and deletable, so pattern may be null here; or_none shows it as
    // None, as in <RouteMatch None>.
    Ref text = Ref::steal(PyObject_Format(capi::or_none(as_match(op)->pattern), nullptr));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("<RouteMatch %U>", text.get());
}

static PyObject* get_values(PyObject* op, void*) {
    // The stored dict itself is returned, so a change made through it is seen by every holder of
    // this match.
    return Py_NewRef(capi::or_none(as_match(op)->_values));
}

static PyObject* get_handler(PyObject* op, void*) {
    // Read from the route on each access rather than stored, so it follows the current route and
    // its handler.
    return PyObject_GetAttr(capi::or_none(as_match(op)->route), S.handler);
}

// Py_T_OBJECT_EX members with flags 0 can be set and deleted from Python. A deleted member is null
// here, which the getters and static_result handle with or_none. static_result is not exposed.
static PyMemberDef match_members[] = {
    {"pattern", Py_T_OBJECT_EX, offsetof(RouteMatch, pattern), 0, nullptr},
    {"_values", Py_T_OBJECT_EX, offsetof(RouteMatch, _values), 0, nullptr},
    {"route", Py_T_OBJECT_EX, offsetof(RouteMatch, route), 0, nullptr},
    {nullptr},
};

static PyGetSetDef match_getset[] = {
    {"values", get_values, nullptr, PyDoc_STR("The captured parameter values, or None."), nullptr},
    {"handler", get_handler, nullptr, PyDoc_STR("The route's handler."), nullptr},
    {nullptr},
};

// clang-format off
PyTypeObject RouteMatchType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.routing.RouteMatch",
    .tp_basicsize = sizeof(RouteMatch),
    .tp_dealloc = match_dealloc,
    .tp_repr = match_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("RouteMatch(route, values=None)\n--\n\n"
                        "A matched route with its pattern and percent-decoded values."),
    .tp_traverse = match_traverse,
    .tp_clear = match_clear,
    .tp_members = match_members,
    .tp_getset = match_getset,
    .tp_new = match_new,
    .tp_vectorcall = match_vectorcall,
};
// clang-format on

}  // namespace tidewell::routing
