// The raw header list: interning, element unpacking, and the ways a list is made (from a
// constructor's argument, from a server scope). Names are kept as given, never
// lower-cased; lookups match them case-insensitively (capi/header_key.h).
#include <cstring>

#include "messages_internal.h"

namespace tidewell::messages {

PyObject* intern_header_name_bytes(PyObject* name) {
    if (name == Py_None) return Py_NewRef(name);
    if (PyObject* shared =
            get_interned_header_name_bytes(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name))) {
        return Py_NewRef(shared);
    }
    return Py_NewRef(name);
}

[[gnu::noinline]] static int split_pair_slow(PyObject* item, PyObject** name, PyObject** value,
                                             Ref& hold) {
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    PyObject* got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = PyIter_Next(it.get());
        if (!got[i]) {
            if (i == 1) Py_DECREF(got[0]);
            if (PyErr_Occurred()) return -1;
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return -1;
        }
    }
    hold = Ref::steal(PyTuple_New(2));
    if (!hold) {
        Py_DECREF(got[0]);
        Py_DECREF(got[1]);
        return -1;
    }
    PyTuple_SET_ITEM(hold.get(), 0, got[0]);
    PyTuple_SET_ITEM(hold.get(), 1, got[1]);
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    if (PyErr_Occurred()) return -1;
    *name = got[0];
    *value = got[1];
    return 0;
}

int split_pair(PyObject* item, PyObject** name, PyObject** value, Ref& hold) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) [[likely]] {
        *name = PyTuple_GET_ITEM(item, 0);
        *value = PyTuple_GET_ITEM(item, 1);
        return 0;
    }
    return split_pair_slow(item, name, value, hold);
}

PyObject* copy_header_list(PyObject* headers) {
    // Nothing below runs interpreter code, so `headers` cannot change during the copy.
    Py_ssize_t n = PyList_GET_SIZE(headers);
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(headers, i);
        PyObject* copy;
        if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 &&
            PyBytes_Check(PyTuple_GET_ITEM(item, 0))) {
            PyObject* name = PyTuple_GET_ITEM(item, 0);
            if (!PyBytes_CheckExact(name)) return capi::argument_type("name", "bytes", name);
            PyObject* shared =
                get_interned_header_name_bytes(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name));
            if (!shared || shared == name) {
                copy = Py_NewRef(item);  // the name stays: the tuple itself can be shared
            } else {
                copy = PyTuple_Pack(2, shared, PyTuple_GET_ITEM(item, 1));
                if (!copy) return nullptr;
            }
        } else {
            copy = Py_NewRef(item);
        }
        PyList_SET_ITEM(out.get(), i, copy);
    }
    return out.release();
}

// A header name from a server scope as the interned bytes the list keeps: bytes as given,
// text encoded as Latin-1, anything else through str().
static PyObject* scope_header_name(PyObject* name) {
    if (PyBytes_Check(name)) {
        return PyBytes_CheckExact(name) ? intern_header_name_bytes(name) : Py_NewRef(name);
    }
    Ref text;
    if (!PyUnicode_Check(name)) {
        text = Ref::steal(PyObject_Str(name));
        if (!text) return nullptr;
        name = text.get();
    }
    if (PyUnicode_IS_ASCII(name)) [[likely]] {
        // The Latin-1 encoding of ASCII text is its own data: look it up before copying.
        const char* data = static_cast<const char*>(PyUnicode_DATA(name));
        Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        if (PyObject* shared = get_interned_header_name_bytes(data, n)) return Py_NewRef(shared);
        return PyBytes_FromStringAndSize(data, n);
    }
    Ref encoded = Ref::steal(PyUnicode_AsLatin1String(name));
    return encoded ? intern_header_name_bytes(encoded.get()) : nullptr;
}

// (name, value) of one item of scope.headers: item[0] and item[1].
static PyObject* scope_header_pair(PyObject* item) {
    Ref name_item, value_item;
    PyObject *name, *value;
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) >= 2) [[likely]] {
        name = PyTuple_GET_ITEM(item, 0);
        value = PyTuple_GET_ITEM(item, 1);
    } else {
        name_item = Ref::steal(PySequence_GetItem(item, 0));
        if (!name_item) return nullptr;
        value_item = Ref::steal(PySequence_GetItem(item, 1));
        if (!value_item) return nullptr;
        name = name_item.get();
        value = value_item.get();
    }
    Ref stored = Ref::steal(scope_header_name(name));
    if (!stored) return nullptr;
    return PyTuple_Pack(2, stored.get(), value);
}

PyObject* extract_headers_from_scope(PyObject* headers) {
    Ref result = Ref::steal(PyList_New(0));
    if (!result || headers == Py_None) return result.release();
    Ref source;
    Ref items;
    if (optional_attr(headers, S.items, items) < 0) return nullptr;
    if (items && items.get() != Py_None) {
        source = Ref::steal(PyObject_CallNoArgs(items.get()));
        if (!source) return nullptr;
        if (source.get() == Py_None) return result.release();
    } else {
        source = Ref::borrow(headers);
    }
    if (PyList_CheckExact(source.get()) || PyTuple_CheckExact(source.get())) {
        // The usual shape: a list of pairs, copied into a list of the same size.
        PyObject* seq = source.get();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        result = Ref::steal(PyList_New(n));
        if (!result) return nullptr;
        // An odd item may run code that shortens the list: re-read its size each step and
        // drop the slots not filled (they are still null).
        Py_ssize_t i = 0;
        for (; i < n && i < PySequence_Fast_GET_SIZE(seq); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
            PyObject* pair = scope_header_pair(item.get());
            if (!pair) return nullptr;
            PyList_SET_ITEM(result.get(), i, pair);
        }
        Py_SET_SIZE(result.get(), i);
        return result.release();
    }
    Ref it = Ref::steal(PyObject_GetIter(source.get()));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref pair = Ref::steal(scope_header_pair(item.get()));
        if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

int list_remove(PyObject* list, PyObject* item) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref element = Ref::borrow(PyList_GET_ITEM(list, i));
        int equal = PyObject_RichCompareBool(element.get(), item, Py_EQ);
        if (equal < 0) return -1;
        if (equal) {
            if (i < PyList_GET_SIZE(list)) return PyList_SetSlice(list, i, i + 1, nullptr);
            break;
        }
    }
    PyErr_SetString(PyExc_ValueError, "list.remove(x): x not in list");
    return -1;
}

}  // namespace tidewell::messages
