// Lookup keys (see headers_internal.h for the rule) and value conversion.
#include <cstring>

#include "headers_internal.h"
#include "tidewell/core.h"

namespace tidewell::headers {

int LookupKey::prepare(PyObject* key) {
    key_ = key;
    const char* raw;
    if (PyBytes_CheckExact(key)) {
        bytes_key_ = true;
        raw = PyBytes_AS_STRING(key);
        len_ = PyBytes_GET_SIZE(key);
    } else if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key)) {
        raw = static_cast<const char*>(PyUnicode_DATA(key));
        len_ = PyUnicode_GET_LENGTH(key);
    } else {
        // low_s = str(key).lower(); low_b = its Latin-1 encoding, which may fail.
        Ref text = Ref::steal(PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyObject_Str(key));
        if (!text) return -1;
        low_s_ = Ref::steal(PyObject_CallMethodNoArgs(text.get(), S.lower));
        if (!low_s_) return -1;
        low_b_ = Ref::steal(PyUnicode_AsLatin1String(low_s_.get()));
        if (!low_b_) return -1;
        lowered_ = PyBytes_AS_STRING(low_b_.get());
        len_ = PyBytes_GET_SIZE(low_b_.get());
        return 0;
    }
    if (len_ <= static_cast<Py_ssize_t>(sizeof buf_)) {
        simd_lowercase_ascii(raw, buf_, static_cast<size_t>(len_));
        lowered_ = buf_;
        return 0;
    }
    low_b_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, len_));
    if (!low_b_) return -1;
    simd_lowercase_ascii(raw, PyBytes_AS_STRING(low_b_.get()), static_cast<size_t>(len_));
    lowered_ = PyBytes_AS_STRING(low_b_.get());
    return 0;
}

// low_s for a key compared in place: its folded bytes decoded as Latin-1.
int LookupKey::materialise_str() {
    if (low_s_) return 0;
    low_s_ = Ref::steal(PyUnicode_DecodeLatin1(lowered_, len_, nullptr));
    return low_s_ ? 0 : -1;
}

int LookupKey::matches_slow(PyObject* name) {
    // Non-ASCII text may lower into ASCII (KELVIN SIGN -> k) or change length, and other
    // objects compare by their string form: the reference rule decides.
    if (materialise_str() < 0) return -1;
    Ref text = Ref::steal(PyUnicode_CheckExact(name) ? Py_NewRef(name) : PyObject_Str(name));
    Ref lowered = Ref::steal(text ? PyObject_CallMethodNoArgs(text.get(), S.lower) : nullptr);
    if (!lowered) return -1;
    return PyObject_RichCompareBool(lowered.get(), low_s_.get(), Py_EQ);
}

PyObject* convert_value(PyObject* value, bool bytes_key) {
    if (value == Py_None) return Py_NewRef(Py_None);
    if (bytes_key) {
        if (PyBytes_CheckExact(value)) return Py_NewRef(value);
        if (PyUnicode_Check(value)) return PyUnicode_AsLatin1String(value);
        Ref text = Ref::steal(PyObject_Str(value));
        return text ? PyUnicode_AsLatin1String(text.get()) : nullptr;
    }
    if (PyUnicode_CheckExact(value)) return Py_NewRef(value);
    if (PyBytes_Check(value)) {
        return PyUnicode_DecodeLatin1(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), nullptr);
    }
    return PyObject_Str(value);
}

PyObject* entry_at(PyObject* list, Py_ssize_t i) {
    PyObject* entry = PyList_GET_ITEM(list, i);
    if (PyTuple_Check(entry)) [[likely]]
        return entry;
    if (entry == Py_None)
        return capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return capi::expected_type("tuple", entry);
}

}  // namespace tidewell::headers
