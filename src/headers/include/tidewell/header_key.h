// Case-insensitive header-name lookups over raw (name, value) lists, for the modules that
// link lib_tidewell_core (headers, messages, scribe).
//
// The reference rule lower-cases both sides of every comparison into new objects: a bytes
// key with ASCII folding (then interned), a str key with str.lower(), any other key
// through str(); stored names the same way by their own type. Here the key is folded
// once and the usual stored names (exact bytes, ASCII text) are compared in place after a
// length check, a word at a time. Only what those rules cannot decide (non-ASCII text,
// objects of other types) takes the reference path, so the answers are exactly the
// reference ones and a lookup allocates nothing.
//     capi::HeaderKey key;
//     if (key.prepare(name) < 0) return nullptr;
//     int m = key.matches(stored_name);                   // 1, 0, or -1 with an error set
//     capi::header_value(stored_value, key.bytes_key());  // the value in the key's kind
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.h"
#include "capi/text.h"
#include "tidewell/ascii.h"
#include "tidewell/core.h"

namespace tidewell::capi {

namespace header_key_detail {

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
    // `key` must outlive the HeaderKey.
    int prepare(PyObject* key) {
        key_ = key;
        const char* raw;
        if (PyBytes_CheckExact(key)) [[likely]] {
            bytes_key_ = true;
            raw = PyBytes_AS_STRING(key);
            len_ = PyBytes_GET_SIZE(key);
        } else if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key)) {
            raw = static_cast<const char*>(PyUnicode_DATA(key));
            len_ = PyUnicode_GET_LENGTH(key);
        } else {
            return prepare_odd(key);
        }
        // low_b: the key folded once, compared with each stored name folded in place.
        char* out = buf_;
        if (len_ > static_cast<Py_ssize_t>(sizeof buf_)) {
            low_b_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, len_));
            if (!low_b_) return -1;
            out = PyBytes_AS_STRING(low_b_.get());
        }
        simd_lowercase_ascii(raw, out, static_cast<size_t>(len_));
        lowered_ = out;
        return 0;
    }

    // 1 or 0 when a stored name can be compared in place (the key object itself, exact
    // bytes, ASCII text), else kUndecided: only the reference rule can tell, and it may
    // run Python code (hold what must survive it).
    static constexpr int kUndecided = -2;
    int matches_fast(PyObject* name) const {
        if (name == key_) return 1;
        if (PyBytes_CheckExact(name)) [[likely]] {
            return PyBytes_GET_SIZE(name) == len_ &&
                   ascii::equals_lowered(PyBytes_AS_STRING(name), lowered_,
                                         static_cast<size_t>(len_));
        }
        if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
            // name.lower() == low_s: an ASCII name lowers byte by byte, and low_s holds the
            // folded key bytes as code points.
            return PyUnicode_GET_LENGTH(name) == len_ &&
                   ascii::equals_lowered(static_cast<const char*>(PyUnicode_DATA(name)), lowered_,
                                         static_cast<size_t>(len_));
        }
        return kUndecided;
    }

    // Non-ASCII text may lower into ASCII (KELVIN SIGN -> k) or change length, and other
    // objects compare by their string form: the reference rule. 1, 0, or -1 on error.
    [[gnu::noinline]] int matches_slow(PyObject* name) {
        using namespace header_key_detail;
        if (!low_s_) {
            low_s_ = Ref::steal(PyUnicode_DecodeLatin1(lowered_, len_, nullptr));
            if (!low_s_) return -1;
        }
        Ref text = Ref::steal(PyUnicode_CheckExact(name) ? Py_NewRef(name) : PyObject_Str(name));
        Ref lowered = Ref::steal(text ? call_lower(text.get()) : nullptr);
        if (!lowered) return -1;
        return PyObject_RichCompareBool(lowered.get(), low_s_.get(), Py_EQ);
    }

    // Whether a stored name equals the key case-insensitively: 1, 0, or -1 on error.
    int matches(PyObject* name) {
        int m = matches_fast(name);
        return m == kUndecided ? matches_slow(name) : m;
    }

    // Values come back as bytes for an exact bytes key, as str otherwise.
    bool bytes_key() const { return bytes_key_; }
    PyObject* key() const { return key_; }  // as given

  private:
    // Any other key: low_s = str(key).lower(), low_b = its Latin-1 encoding (may fail).
    [[gnu::noinline]] int prepare_odd(PyObject* key) {
        using namespace header_key_detail;
        Ref text = Ref::steal(PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyObject_Str(key));
        if (!text) return -1;
        low_s_ = Ref::steal(call_lower(text.get()));
        if (!low_s_) return -1;
        low_b_ = Ref::steal(PyUnicode_AsLatin1String(low_s_.get()));
        if (!low_b_) return -1;
        lowered_ = PyBytes_AS_STRING(low_b_.get());
        len_ = PyBytes_GET_SIZE(low_b_.get());
        return 0;
    }

    PyObject* key_ = nullptr;
    bool bytes_key_ = false;
    // low_b: the key's bytes folded to lower case (bytes keys, ASCII str keys), or the
    // Latin-1 encoding of str(key).lower() for any other key.
    const char* lowered_ = nullptr;
    Py_ssize_t len_ = 0;
    char buf_[64];
    Ref low_b_;  // made when the key is long or odd
    Ref low_s_;  // made only when a stored name needs it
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
    return header_text(value);
}

}  // namespace tidewell::capi
