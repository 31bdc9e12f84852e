// The + operators of Headers: `headers + other`, `other + headers`, `headers += other`.
#include "headers_internal.h"

namespace tidewell::headers {

// instance.add(name, value), with `add` looked up on the instance (a redefined add runs).
static int add_attr(PyObject* instance, PyObject* name, PyObject* value) {
    PyObject* args[] = {instance, name, value};
    Ref r = Ref::steal(
        PyObject_VectorcallMethod(S.add, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // The method's result is dropped; only success or failure reaches the caller.
    return r ? 0 : -1;
}

static int add_entry(PyObject* instance, PyObject* entry) {
    // Any iterable entry becomes a tuple and is spread into add, so an entry of the wrong length
    // fails with add's own argument error.
    Ref t = Ref::steal(PySequence_Tuple(entry));
    if (!t) return -1;
    Ref fn = Ref::steal(PyObject_GetAttr(instance, S.add));
    Ref r = Ref::steal(fn ? PyObject_Call(fn.get(), t.get(), nullptr) : nullptr);
    return r ? 0 : -1;
}

// Tries Headers, Header, tuple, then MutableSequence in that order and returns a new reference to
// instance; any other operand gives NotImplemented, so headers + "x" ends in the interpreter's
// TypeError.
PyObject* add_to_instance(PyObject* instance, PyObject* other) {
    if (is_headers(other)) {
        Ref it = Ref::steal(PyObject_GetIter(other));
        if (!it) return nullptr;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref entry = Ref::steal(raw);
            if (add_entry(instance, raw) < 0) return nullptr;
        }
        // PyIter_Next returns null both at the end and on error, so a pending error decides which
        // one it was.
        return PyErr_Occurred() ? nullptr : Py_NewRef(instance);
    }
    if (PyObject_TypeCheck(other, &HeaderType)) {
        auto* h = reinterpret_cast<::Header*>(other);
        // Owned references keep name and value alive while a redefined add runs.
        Ref name = Ref::borrow(h->name), value = Ref::borrow(h->value);
        return add_attr(instance, name.get(), value.get()) < 0 ? nullptr : Py_NewRef(instance);
    }
    if (PyTuple_Check(other)) {
        if (PyTuple_GET_SIZE(other) != 2) {
            Ref text = Ref::steal(PyObject_Str(other));
            if (text)
                PyErr_Format(PyExc_ValueError, "Cannot add, an invalid tuple %U.", text.get());
            return nullptr;
        }
        return add_attr(instance, PyTuple_GET_ITEM(other, 0), PyTuple_GET_ITEM(other, 1)) < 0
                   ? nullptr
                   : Py_NewRef(instance);
    }
    PyObject* cls = nullptr;
    // Looked up in the module's globals on each call, so rebinding MutableSequence there changes
    // which operands qualify; a list passes, and tuples were handled above.
    if (PyDict_GetItemRef(G.module_dict, S.MutableSequence, &cls) < 0) return nullptr;
    if (!cls) return PyErr_Format(PyExc_NameError, "name 'MutableSequence' is not defined");
    int seq = PyObject_IsInstance(other, cls);
    Py_DECREF(cls);
    if (seq < 0) return nullptr;
    if (!seq) Py_RETURN_NOTIMPLEMENTED;
    Ref it = Ref::steal(PyObject_GetIter(other));
    if (!it) return nullptr;
    // Elements before an invalid one stay added: with [(b"a", b"1"), (b"b",)] the first pair is
    // kept and then ValueError is raised.
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref element = Ref::steal(raw);
        if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 2) {
            Ref text = Ref::steal(PyObject_Str(raw));
            if (text) {
                PyErr_Format(PyExc_ValueError,
                             "The sequence contains invalid elements: cannot add %U to %s",
                             text.get(), _PyType_Name(Py_TYPE(instance)));
            }
            return nullptr;
        }
        if (add_attr(instance, PyTuple_GET_ITEM(raw, 0), PyTuple_GET_ITEM(raw, 1)) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : Py_NewRef(instance);
}

// nb_add serves both `headers + other` and the reflected `other + headers`.
static PyObject* nb_add(PyObject* left, PyObject* right) {
    // Treats the right operand as the Headers when the left one is not; either way other is
    // appended after self's entries, so [(b"a", b"1")] + headers still puts b"a" last.
    bool reflected = !is_headers(left);
    PyObject* self = reflected ? right : left;
    PyObject* other = reflected ? left : right;
    // Working on a clone leaves both operands unchanged; a NotImplemented result just drops the
    // copy.
    Ref copy = Ref::steal(headers_methods.clone(self));
    if (!copy) return nullptr;
    return add_to_instance(copy.get(), other);
}

static PyObject* nb_inplace_add(PyObject* self, PyObject* other) {
    return add_to_instance(self, other);
}

PyNumberMethods headers_as_number = {
    .nb_add = nb_add,
    .nb_inplace_add = nb_inplace_add,
};

}  // namespace tidewell::headers
