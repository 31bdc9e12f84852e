// Header: one (name, value) pair.
#include <cstddef>

#include "headers_internal.h"

namespace tidewell::headers {

static inline ::Header* as_header(PyObject* o) {
    return reinterpret_cast<::Header*>(o);
}

// Builds the Header around both arguments. Only an exact bytes name goes through
// intern_header_name_bytes; any other name, including a bytes subclass, is kept as given. The name
// is obtained first, so if tp_alloc fails the Ref drops it and nothing leaks.
static PyObject* alloc_header(PyTypeObject* type, PyObject* name, PyObject* value) {
    Ref stored =
        Ref::steal(PyBytes_CheckExact(name) ? intern_header_name_bytes(name) : Py_NewRef(name));
    if (!stored) return nullptr;
    auto* self = as_header(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->name = stored.release();
    self->value = Py_NewRef(value);
    return reinterpret_cast<PyObject*>(self);
}

static const capi::Signature<2> sig_header{"Header", {"name", "value"}, 2};

// Accepts the same arguments as header_new via sig_header, and both paths end in alloc_header, so
// a change to construction belongs there.
static PyObject* header_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_header.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    return alloc_header(reinterpret_cast<PyTypeObject*>(type), a[0], a[1]);
}

static PyObject* header_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(sig_header, args, kwargs, a)) return nullptr;
    return alloc_header(type, a[0], a[1]);
}

static int header_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_header(self)->name);
    Py_VISIT(as_header(self)->value);
    return 0;
}

static int header_clear(PyObject* self) {
    Py_CLEAR(as_header(self)->name);
    Py_CLEAR(as_header(self)->value);
    return 0;
}

// Untracking before clearing keeps the collector from visiting a half-cleared object.
static void header_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    header_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// The value is formatted only if the name formatted; the first NULL carries through to the return.
static PyObject* header_repr(PyObject* self) {
    Ref name = Ref::steal(PyObject_Format(as_header(self)->name, nullptr));
    Ref value = Ref::steal(name ? PyObject_Format(as_header(self)->value, nullptr) : nullptr);
    return value ? PyUnicode_FromFormat("<Header %U: %U>", name.get(), value.get()) : nullptr;
}

// Iterates over a fresh (name, value) tuple, so `name, value = header` unpacks.
static PyObject* header_iter(PyObject* self) {
    Ref pair = Ref::steal(PyTuple_Pack(2, as_header(self)->name, as_header(self)->value));
    return pair ? PyObject_GetIter(pair.get()) : nullptr;
}

// str(a).lower() == str(b).lower()
static int same_text_lowered(PyObject* a, PyObject* b) {
    Ref sa = Ref::steal(PyObject_Str(a));
    Ref la = Ref::steal(sa ? PyObject_CallMethodNoArgs(sa.get(), S.lower) : nullptr);
    Ref sb = Ref::steal(la ? PyObject_Str(b) : nullptr);
    Ref lb = Ref::steal(sb ? PyObject_CallMethodNoArgs(sb.get(), S.lower) : nullptr);
    return lb ? PyObject_RichCompareBool(la.get(), lb.get(), Py_EQ) : -1;
}

// Supports only == and != against another Header. Both objects are held for the whole call because
// the comparisons can run arbitrary Python code.
static PyObject* header_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &HeaderType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    Ref hold_self = Ref::borrow(self), hold_other = Ref::borrow(other);
    PyObject* mine = as_header(self)->name;
    PyObject* theirs = as_header(other)->name;
    // Names match by identity, then by ==, then case-insensitively on str(). For example, b"Host"
    // against b"host" fails ==, but both sides give "b'host'", so they match.
    int same = theirs == mine;
    if (!same && (same = PyObject_RichCompareBool(theirs, mine, Py_EQ)) == 0) {
        same = same_text_lowered(theirs, mine);
    }
    if (same < 0) return nullptr;
    if (!same) return Py_NewRef(op == Py_EQ ? Py_False : Py_True);
    Ref result =
        Ref::steal(PyObject_RichCompare(as_header(other)->value, as_header(self)->value, Py_EQ));
    // For == the value comparison's result is returned as is, even when it is not a bool, and
    // NotImplemented passes through for both operators. For != the truth of that result is
    // inverted.
    if (!result || op == Py_EQ || result.get() == Py_NotImplemented) return result.release();
    int truth = PyObject_IsTrue(result.get());
    return truth < 0 ? nullptr : Py_NewRef(truth ? Py_False : Py_True);
}

// The fields are read-only. Py_T_OBJECT_EX raises AttributeError once header_clear has nulled a
// field.
static PyMemberDef header_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(::Header, name), Py_READONLY, nullptr},
    {"value", Py_T_OBJECT_EX, offsetof(::Header, value), Py_READONLY, nullptr},
    {nullptr},
};

// clang-format off
PyTypeObject HeaderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.headers.Header",
    .tp_basicsize = sizeof(::Header),
    .tp_dealloc = header_dealloc,
    .tp_repr = header_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Header(name, value)\n--\n\n"
                        "One header; a bytes name is stored lower-case and interned."),
    .tp_traverse = header_traverse,
    .tp_clear = header_clear,
    .tp_richcompare = header_richcompare,
    .tp_iter = header_iter,
    .tp_members = header_members,
    .tp_new = header_new,
    .tp_vectorcall = header_vectorcall,
};
// clang-format on

}  // namespace tidewell::headers
