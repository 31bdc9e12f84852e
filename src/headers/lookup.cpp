// Lookup keys and the entry-list scan.
//
// A lookup compares every stored name with the key case-insensitively. The reference
// rule lower-cases both sides into new objects; here the key is prepared once and the
// common stored names are compared in place: the core's shared object by identity,
// other bytes and ASCII str names byte by byte with ASCII folding. Only names the fast
// rules cannot decide (non-ASCII text, objects of other types) take the reference path,
// so the answers are exactly the reference ones.
#include <cstring>

#include "headers_internal.h"
#include "tidewell/core.h"

namespace tidewell::headers {

static inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

static bool equal_folded(const char* a, const char* b, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The shared object for the lower-case form of `p[0:n]`, or null.
static PyObject* interned_lower(const char* p, Py_ssize_t n) {
    if (PyObject* shared = get_interned_header_name_bytes(p, n)) return shared;
    char buf[64];
    if (n > static_cast<Py_ssize_t>(sizeof buf)) return nullptr;  // no known name is as long
    simd_lowercase_ascii(p, buf, n);
    return get_interned_header_name_bytes(buf, n);
}

int LookupKey::prepare(PyObject* key) {
    key_ = key;
    if (PyBytes_CheckExact(key)) {
        bytes_key_ = true;
        data_ = PyBytes_AS_STRING(key);
        len_ = PyBytes_GET_SIZE(key);
    } else if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key)) {
        data_ = static_cast<const char*>(PyUnicode_DATA(key));
        len_ = PyUnicode_GET_LENGTH(key);
    } else {
        // low_s = str(key).lower(); low_b = its Latin-1 encoding, which may fail.
        Ref text = Ref::steal(PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyObject_Str(key));
        if (!text) return -1;
        low_s_ = Ref::steal(PyObject_CallMethodNoArgs(text.get(), S.lower));
        if (!low_s_) return -1;
        low_b_ = Ref::steal(PyUnicode_AsLatin1String(low_s_.get()));
        if (!low_b_) return -1;
        data_ = PyBytes_AS_STRING(low_b_.get());
        len_ = PyBytes_GET_SIZE(low_b_.get());
    }
    interned_ = interned_lower(data_, len_);
    return 0;
}

// low_s for a key compared in place: its folded bytes decoded as Latin-1.
int LookupKey::materialise_str() {
    if (low_s_) return 0;
    low_s_ = Ref::steal(PyUnicode_New(len_, 255));
    if (!low_s_) return -1;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(low_s_.get());
    for (Py_ssize_t i = 0; i < len_; ++i) out[i] = fold(static_cast<unsigned char>(data_[i]));
    return 0;
}

int LookupKey::matches(PyObject* name) {
    if (name == interned_ && name) return 1;
    if (PyBytes_CheckExact(name)) {
        // name.lower() == low_b, where low_b is the folded key.
        return PyBytes_GET_SIZE(name) == len_ && equal_folded(PyBytes_AS_STRING(name), data_, len_);
    }
    if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
        // name.lower() == low_s: an ASCII name lowers byte by byte, and low_s holds the
        // folded key bytes as code points.
        return PyUnicode_GET_LENGTH(name) == len_ &&
               equal_folded(static_cast<const char*>(PyUnicode_DATA(name)), data_, len_);
    }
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
