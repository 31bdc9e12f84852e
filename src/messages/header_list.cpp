// The raw header list: interning, element unpacking, and the ways a list is made (from a
// constructor's argument, from a server scope). Names are kept as given, never
// lower-cased; lookups match them case-insensitively (tidewell/header_key.h).
#include <cstring>

#include "messages_internal.h"

namespace tidewell::messages {

PyObject* intern_header_name_as_given(PyObject* name) {
    if (name == Py_None) return Py_NewRef(name);
    if (PyObject* shared =
            get_interned_header_name_bytes(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name))) {
        return Py_NewRef(shared);
    }
    return Py_NewRef(name);
}

// --- building lists ----------------------------------------------------------------------
//
// A pooled request makes a raw header list per request and drops it at reset: a dozen
// tuples allocated, tracked by the collector, untracked and freed each time. Instead, a
// reset keeps the list's tuples emptied to (None, None) (recycle_header_list), and the
// next list is built by refilling them. A tuple is refilled only while the spare list is
// its one owner, so no one can see it change, as the interpreter itself does with the
// result tuples of zip() and enumerate().

namespace {

// Objects that cannot take part in a reference cycle.
inline bool is_atomic(PyObject* o) {
    return o == Py_None || PyBytes_CheckExact(o) || PyUnicode_CheckExact(o) || PyLong_CheckExact(o);
}

constexpr Py_ssize_t kMaxSpare = 64;  // a request with more headers keeps no more tuples

class PairList {
  public:
    // `n` elements are expected (0 when unknown); `spare` (stolen, may be null) is a list
    // left by recycle_header_list.
    PairList(Py_ssize_t n, PyObject* spare) {
        list_ = Ref::steal(spare ? spare : PyList_New(n));
        fresh_ = !spare;
    }
    bool ok() const { return static_cast<bool>(list_); }

    // Adds (name, value): `name` stolen, `value` borrowed.
    int add_pair(PyObject* name, PyObject* value) {
        PyObject* list = list_.get();
        if (next_ < PyList_GET_SIZE(list)) {
            PyObject* slot = PyList_GET_ITEM(list, next_);
            if (slot && Py_REFCNT(slot) == 1 && PyTuple_CheckExact(slot) &&
                PyTuple_GET_SIZE(slot) == 2) [[likely]] {
                PyObject* old_name = PyTuple_GET_ITEM(slot, 0);
                PyObject* old_value = PyTuple_GET_ITEM(slot, 1);
                PyTuple_SET_ITEM(slot, 0, name);
                PyTuple_SET_ITEM(slot, 1, Py_NewRef(value));
                // The collector may have untracked the empty tuple; contents that could
                // form a cycle need it tracked again.
                if ((!is_atomic(name) || !is_atomic(value)) && !PyObject_GC_IsTracked(slot)) {
                    PyObject_GC_Track(slot);
                }
                ++next_;
                Py_DECREF(old_name);  // None, as the recycling left them
                Py_DECREF(old_value);
                return 0;
            }
        }
        PyObject* pair = PyTuple_New(2);
        if (!pair) {
            Py_DECREF(name);
            return -1;
        }
        PyTuple_SET_ITEM(pair, 0, name);
        PyTuple_SET_ITEM(pair, 1, Py_NewRef(value));
        return put(pair);
    }

    // Adds an element as it is (borrowed).
    int add_item(PyObject* item) { return put(Py_NewRef(item)); }

    // The list (new reference), cut to the elements added.
    PyObject* finish() {
        PyObject* list = list_.get();
        if (next_ < PyList_GET_SIZE(list)) {
            if (fresh_) {
                Py_SET_SIZE(list, next_);  // the slots past next_ were never filled
            } else if (PyList_SetSlice(list, next_, PyList_GET_SIZE(list), nullptr) < 0) {
                return nullptr;
            }
        }
        return list_.release();
    }

  private:
    int put(PyObject* item) {  // stolen
        PyObject* list = list_.get();
        if (next_ < PyList_GET_SIZE(list)) {
            PyObject* old = PyList_GET_ITEM(list, next_);
            PyList_SET_ITEM(list, next_, item);
            ++next_;
            Py_XDECREF(old);  // null in a fresh list, a spare tuple otherwise
            return 0;
        }
        int r = PyList_Append(list, item);
        Py_DECREF(item);
        if (r == 0) ++next_;
        return r;
    }

    Ref list_;
    Py_ssize_t next_ = 0;
    bool fresh_ = true;
};

}  // namespace

PyObject* recycle_header_list(PyObject* list) {
    Ref held = Ref::steal(list);
    if (!PyList_CheckExact(list) || Py_REFCNT(list) != 1) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n > kMaxSpare) return nullptr;
    // Only tuples that this list alone holds, of bytes and str that free without running
    // any code: emptying them cannot show a half-emptied list to anyone.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* t = PyList_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(t) || Py_REFCNT(t) != 1 || PyTuple_GET_SIZE(t) != 2 ||
            !is_atomic(PyTuple_GET_ITEM(t, 0)) || !is_atomic(PyTuple_GET_ITEM(t, 1))) {
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* t = PyList_GET_ITEM(list, i);
        for (Py_ssize_t k = 0; k < 2; ++k) {
            PyObject* old = PyTuple_GET_ITEM(t, k);
            PyTuple_SET_ITEM(t, k, Py_None);  // immortal: no reference to take
            Py_DECREF(old);
        }
    }
    return held.release();
}

PyObject* copy_header_list(PyObject* headers, PyObject* spare) {
    // Nothing below runs interpreter code, so `headers` cannot change during the copy.
    Py_ssize_t n = PyList_GET_SIZE(headers);
    PairList out(n, spare);
    if (!out.ok()) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(headers, i);
        PyObject* shared = nullptr;
        if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 &&
            PyBytes_Check(PyTuple_GET_ITEM(item, 0))) {
            PyObject* name = PyTuple_GET_ITEM(item, 0);
            if (!PyBytes_CheckExact(name)) return capi::argument_type("name", "bytes", name);
            shared =
                get_interned_header_name_bytes(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name));
            if (shared == name) shared = nullptr;  // the tuple itself can be shared
        }
        int r = shared ? out.add_pair(Py_NewRef(shared), PyTuple_GET_ITEM(item, 1))
                       : out.add_item(item);
        if (r < 0) return nullptr;
    }
    return out.finish();
}

// A header name from a server scope as the interned bytes the list keeps: bytes as given,
// text encoded as Latin-1, anything else through str().
static PyObject* scope_header_name(PyObject* name) {
    if (PyBytes_Check(name)) {
        return PyBytes_CheckExact(name) ? intern_header_name_as_given(name) : Py_NewRef(name);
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
    return encoded ? intern_header_name_as_given(encoded.get()) : nullptr;
}

// Adds (name, value) of one item of scope.headers: item[0] and item[1].
static int add_scope_header(PairList& out, PyObject* item) {
    Ref name_item, value_item;
    PyObject *name, *value;
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) >= 2) [[likely]] {
        name = PyTuple_GET_ITEM(item, 0);
        value = PyTuple_GET_ITEM(item, 1);
    } else {
        name_item = Ref::steal(PySequence_GetItem(item, 0));
        if (!name_item) return -1;
        value_item = Ref::steal(PySequence_GetItem(item, 1));
        if (!value_item) return -1;
        name = name_item.get();
        value = value_item.get();
    }
    PyObject* stored = scope_header_name(name);
    return stored ? out.add_pair(stored, value) : -1;
}

// headers.items() when `headers` has a non-None attribute items (None when it returns
// None), else `headers` itself. The call goes through the method without binding it; the
// attribute is looked at again only when that call fails.
static PyObject* call_items(PyObject* headers) {
    if (PyList_CheckExact(headers) || PyTuple_CheckExact(headers)) return Py_NewRef(headers);
    PyObject* result =
        PyObject_VectorcallMethod(S.items, &headers, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result) return result;
    PyObject* error = PyErr_GetRaisedException();
    Ref items;
    if (optional_attr(headers, S.items, items) < 0) {
        Py_DECREF(error);
        return nullptr;
    }
    if (!items || items.get() == Py_None) {
        Py_DECREF(error);
        return Py_NewRef(headers);
    }
    PyErr_SetRaisedException(error);  // items() itself failed
    return nullptr;
}

PyObject* extract_headers_from_scope(PyObject* headers, PyObject* spare) {
    Ref spare_list = Ref::steal(spare);
    if (headers == Py_None) return PyList_New(0);
    Ref source = Ref::steal(call_items(headers));
    if (!source) return nullptr;
    if (source.get() == Py_None) return PyList_New(0);
    if (PyList_CheckExact(source.get()) || PyTuple_CheckExact(source.get())) {
        // The usual shape: a sequence of pairs. An odd item may run code that shortens
        // it, so its size is read again at each step.
        PyObject* seq = source.get();
        PairList out(PySequence_Fast_GET_SIZE(seq), spare_list.release());
        if (!out.ok()) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
            if (add_scope_header(out, item.get()) < 0) return nullptr;
        }
        return out.finish();
    }
    PairList out(0, spare_list.release());
    Ref it = Ref::steal(out.ok() ? PyObject_GetIter(source.get()) : nullptr);
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (add_scope_header(out, item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.finish();
}

}  // namespace tidewell::messages
