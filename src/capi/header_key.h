// Case-insensitive header-name lookups over raw (name, value) lists, for the modules that
// link lib_tidewell_core (headers, messages, scribe).
//
// The reference rule lower-cases both sides of every comparison into new objects: a bytes
// key with ASCII folding (then interned), a str key with str.lower(), any other key
// through str(); stored names the same way by their own type. Here the key is prepared
// once and the usual stored names are compared in place: the core's shared object by
// identity, other bytes and ASCII text byte by byte with ASCII folding. Only what those
// rules cannot decide (non-ASCII text, objects of other types) takes the reference path,
// so the answers are exactly the reference ones and a lookup allocates nothing.
//     capi::HeaderKey key;
//     if (key.prepare(name) < 0) return nullptr;
//     int m = key.matches(stored_name);                   // 1, 0, or -1 with an error set
//     capi::header_value(stored_value, key.bytes_key());  // the value in the key's kind
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.h"
#include "tidewell/core.h"

namespace tidewell::capi {

namespace header_key_detail {

inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

inline bool equal_folded(const char* a, const char* b, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The core's shared object for the lower-case form of `p[0:n]`, or null.
inline PyObject* interned_lower(const char* p, Py_ssize_t n) {
    if (PyObject* shared = get_interned_header_name_bytes(p, static_cast<size_t>(n))) {
        return shared;
    }
    char buf[64];
    if (n > static_cast<Py_ssize_t>(sizeof buf)) return nullptr;  // no known name is as long
    simd_lowercase_ascii(p, buf, static_cast<size_t>(n));
    return get_interned_header_name_bytes(buf, static_cast<size_t>(n));
}

// str.lower(o) for a str; the name is interned once per module.
inline PyObject* call_lower(PyObject* text) {
    static PyObject* const lower = PyUnicode_InternFromString("lower");
    if (!lower) return nullptr;
    return PyObject_CallMethodNoArgs(text, lower);
}

}  // namespace header_key_detail

class HeaderKey {
  public:
    // -1 with an error set: a str key outside Latin-1, a failing str() of an odd key.
    // `key` must outlive the HeaderKey (its bytes are compared in place).
    int prepare(PyObject* key) {
        using namespace header_key_detail;
        key_ = key;
        if (PyBytes_CheckExact(key)) [[likely]] {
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
            low_s_ = Ref::steal(call_lower(text.get()));
            if (!low_s_) return -1;
            low_b_ = Ref::steal(PyUnicode_AsLatin1String(low_s_.get()));
            if (!low_b_) return -1;
            data_ = PyBytes_AS_STRING(low_b_.get());
            len_ = PyBytes_GET_SIZE(low_b_.get());
        }
        interned_ = interned_lower(data_, len_);
        return 0;
    }

    // Whether a stored name equals the key case-insensitively: 1, 0, or -1 on error.
    int matches(PyObject* name) {
        using namespace header_key_detail;
        if (name == interned_ && name) return 1;
        if (PyBytes_CheckExact(name)) [[likely]] {
            // name.lower() == low_b, where low_b is the folded key.
            return PyBytes_GET_SIZE(name) == len_ &&
                   equal_folded(PyBytes_AS_STRING(name), data_, len_);
        }
        if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
            // name.lower() == low_s: an ASCII name lowers byte by byte, and low_s holds
            // the folded key bytes as code points.
            return PyUnicode_GET_LENGTH(name) == len_ &&
                   equal_folded(static_cast<const char*>(PyUnicode_DATA(name)), data_, len_);
        }
        return matches_by_reference(name);
    }

    // Values come back as bytes for an exact bytes key, as str otherwise.
    bool bytes_key() const { return bytes_key_; }
    PyObject* key() const { return key_; }  // as given

  private:
    // Non-ASCII text may lower into ASCII (KELVIN SIGN -> k) or change length, and other
    // objects compare by their string form: the reference rule decides.
    [[gnu::noinline]] int matches_by_reference(PyObject* name) {
        using namespace header_key_detail;
        if (!low_s_) {
            // low_s of a key compared in place: its folded bytes decoded as Latin-1.
            Ref folded = Ref::steal(PyBytes_FromStringAndSize(nullptr, len_));
            if (!folded) return -1;
            simd_lowercase_ascii(data_, PyBytes_AS_STRING(folded.get()), static_cast<size_t>(len_));
            low_s_ =
                Ref::steal(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(folded.get()), len_, nullptr));
            if (!low_s_) return -1;
        }
        Ref text = Ref::steal(PyUnicode_CheckExact(name) ? Py_NewRef(name) : PyObject_Str(name));
        Ref lowered = Ref::steal(text ? call_lower(text.get()) : nullptr);
        if (!lowered) return -1;
        return PyObject_RichCompareBool(lowered.get(), low_s_.get(), Py_EQ);
    }

    PyObject* key_ = nullptr;
    bool bytes_key_ = false;
    // The key's bytes (exact bytes, or an ASCII str) compared with folding; for other
    // keys the prepared lower-case Latin-1 bytes.
    const char* data_ = nullptr;
    Py_ssize_t len_ = 0;
    PyObject* interned_ = nullptr;  // the core's shared object for the lower-cased key
    Ref low_b_;                     // made only when the key needs it
    Ref low_s_;                     // made only when a stored name needs it
};

// A stored value in the kind of the key (new reference): for a bytes key, bytes as they
// are, text as Latin-1, anything else through str() as Latin-1; for any other key, text
// as it is, bytes decoded as Latin-1, anything else through str(). None stays None.
inline PyObject* header_value(PyObject* value, bool bytes_key) {
    if (value == Py_None) return Py_NewRef(Py_None);
    if (bytes_key) {
        if (PyBytes_Check(value)) [[likely]]
            return Py_NewRef(value);
        if (PyUnicode_Check(value)) return PyUnicode_AsLatin1String(value);
        Ref text = Ref::steal(PyObject_Str(value));
        return text ? PyUnicode_AsLatin1String(text.get()) : nullptr;
    }
    if (PyUnicode_Check(value)) [[likely]]
        return Py_NewRef(value);
    if (PyBytes_Check(value)) {
        return PyUnicode_DecodeLatin1(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), nullptr);
    }
    return PyObject_Str(value);
}

}  // namespace tidewell::capi
