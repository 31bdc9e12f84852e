// Matching a path against a RadixTree.
//
// Two walks give the same answers. The fast walk serves every bytes path and every ASCII
// str path: it splits the path into (offset, length) slices, finds static children
// through the nodes' native indexes, checks the built-in validators natively, and keeps
// captures as slices until a route is found, so a match allocates only the result it
// returns. The object walk is the reference form of the algorithm (lists of segment
// objects, dict copies per capture): it serves non-ASCII str paths, whose lower-casing
// needs the interpreter's Unicode tables, and the native-only table entries.
//
// Static segments and wildcard suffixes were stored in str.lower() form, so a path is
// folded the same way in either form: a bytes segment or tail holding non-ASCII UTF-8 is
// decoded and folded as its text would be, and a bytes path matches exactly when the text
// it encodes does. Bytes that are not UTF-8 fold ASCII only: no text encodes to them.
#include <cstring>

#include "routing_internal.h"
#include "tidewell/ascii.h"

namespace tidewell::routing {

namespace {

enum class Form { Str, Bytes };

// A vector that lives on the stack up to N elements (every realistic path) and on the
// heap beyond (10 000-segment paths must work too).
template <class T, size_t N>
class SmallVec {
  public:
    SmallVec() = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (data_ != inline_) PyMem_Free(data_);
    }
    bool push(const T& v) {
        if (size_ == cap_ && !grow()) return false;
        data_[size_++] = v;
        return true;
    }
    void pop() { --size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }
    T& back() { return data_[size_ - 1]; }

  private:
    bool grow() {
        size_t cap = cap_ * 2;
        T* p = static_cast<T*>(PyMem_Malloc(cap * sizeof(T)));
        if (!p) return PyErr_NoMemory(), false;
        memcpy(static_cast<void*>(p), data_, size_ * sizeof(T));
        if (data_ != inline_) PyMem_Free(data_);
        data_ = p;
        cap_ = cap;
        return true;
    }
    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0, cap_ = N;
};

struct Slice {
    Py_ssize_t start, len;
};

struct Capture {
    Py_ssize_t index;  // segment index, which names the value until the route renames it
    PyObject* value;   // owned; nullptr while the raw segment stands for itself
};

inline unsigned char lower_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// The text of UTF-8 bytes, or nullptr: with no error set when they are not UTF-8.
PyObject* decode_utf8(const char* p, Py_ssize_t n) {
    PyObject* text = PyUnicode_DecodeUTF8(p, n, nullptr);
    if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
    return text;
}

// A non-ASCII bytes segment folded as its text folds: the UTF-8 of str.lower(). Returns
// 1 with `out` set, 0 when the bytes are not UTF-8, -1 on error.
int fold_utf8(const char* p, Py_ssize_t n, Ref& out) {
    Ref text = Ref::steal(decode_utf8(p, n));
    if (!text) return PyErr_Occurred() ? -1 : 0;
    Ref lower = Ref::steal(PyObject_CallMethodNoArgs(text.get(), S.lower));
    out = Ref::steal(lower ? PyUnicode_AsUTF8String(lower.get()) : nullptr);
    return out ? 1 : -1;
}

// Wildcard suffixes. Each cut returns how much of the tail stays before the suffix
// (characters for text, bytes for bytes), -1 when the tail does not end with it, -2 on
// error.

Py_ssize_t cut_suffix_ascii(const char* p, Py_ssize_t n, const char* sp, Py_ssize_t sn) {
    if (sn > n) return -1;
    for (Py_ssize_t k = 0; k < sn; ++k) {
        if (lower_ascii(p[n - sn + k]) != static_cast<unsigned char>(sp[k])) return -1;
    }
    return n - sn;
}

// The suffix is the lower-case form of whole trailing characters of the tail. Where
// lower-casing lengthened a character ("İ" becomes "i" and U+0307), characters are
// counted back from the end, and a suffix that would start inside one does not match.
Py_ssize_t cut_suffix_text(PyObject* tail, PyObject* suffix) {
    Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(tail, S.lower));
    if (!lowered) return -2;
    Py_ssize_t n = PyUnicode_GET_LENGTH(tail), ln = PyUnicode_GET_LENGTH(lowered.get());
    Py_ssize_t ends = PyUnicode_Tailmatch(lowered.get(), suffix, 0, ln, 1);
    if (ends < 0) return -2;
    if (ends == 0) return -1;
    Py_ssize_t need = PyUnicode_GET_LENGTH(suffix);
    if (ln == n) return n - need;
    Py_ssize_t k = n;
    for (; need > 0; --k) {
        Ref c = Ref::steal(PyUnicode_Substring(tail, k - 1, k));
        Ref lc = Ref::steal(c ? PyObject_CallMethodNoArgs(c.get(), S.lower) : nullptr);
        if (!lc) return -2;
        need -= PyUnicode_GET_LENGTH(lc.get());
    }
    return need == 0 ? k : -1;
}

Py_ssize_t cut_suffix_bytes(const char* p, Py_ssize_t n, PyObject* suffix) {
    const char* sp = PyBytes_AS_STRING(suffix);
    Py_ssize_t sn = PyBytes_GET_SIZE(suffix);
    if (ascii::is_ascii(p, n)) return cut_suffix_ascii(p, n, sp, sn);
    Ref text = Ref::steal(decode_utf8(p, n));
    Ref sfx = Ref::steal(text ? decode_utf8(sp, sn) : nullptr);
    if (!sfx) return PyErr_Occurred() ? -2 : cut_suffix_ascii(p, n, sp, sn);
    Py_ssize_t k = cut_suffix_text(text.get(), sfx.get());
    if (k < 0) return k;
    Py_ssize_t off = 0;  // the UTF-8 length of the first k characters
    for (; k > 0; --k) {
        do ++off;
        while (off < n && (static_cast<unsigned char>(p[off]) & 0xC0) == 0x80);
    }
    return off;
}

bool contains_percent(const char* p, Py_ssize_t n) {
    return memchr(p, '%', n) != nullptr;
}

// Paths are short: a plain scan beats memmem's setup.
bool contains_double_slash(const char* p, Py_ssize_t n) {
    for (const char* end = p + n - 1; p < end; ++p) {
        if (p[0] == '/' && p[1] == '/') return true;
    }
    return false;
}

// "_p_<index>": the key of a value captured at segment <index>. The first keys are
// made once; a route with names never sees them.
PyObject* positional_key(Py_ssize_t index) {
    static PyObject* cache[32];
    if (index < 32) {
        if (!cache[index]) cache[index] = PyUnicode_FromFormat("_p_%zd", index);
        return Py_XNewRef(cache[index]);
    }
    return PyUnicode_FromFormat("_p_%zd", index);
}

PyObject* wildcard_name_of(RadixNode* node) {
    PyObject* name = node->wildcard_name;
    return (name != Py_None && PyUnicode_GET_LENGTH(name) > 0) ? name : S.tail;
}

// ---------------------------------------------------------------------------------------
// The built-in validators, natively. Each is exact for ASCII input: `\d` is [0-9] there,
// and `$` also matches before one final newline.

Py_ssize_t without_final_newline(const char* p, Py_ssize_t n) {
    return (n > 0 && p[n - 1] == '\n') ? n - 1 : n;
}

Py_ssize_t count_digits(const char* p, Py_ssize_t i, Py_ssize_t n) {
    Py_ssize_t j = i;
    while (j < n && p[j] >= '0' && p[j] <= '9') ++j;
    return j - i;
}

bool is_int(const char* p, Py_ssize_t n) {
    n = without_final_newline(p, n);
    return n > 0 && count_digits(p, 0, n) == n;
}

bool is_float(const char* p, Py_ssize_t n) {
    n = without_final_newline(p, n);
    Py_ssize_t i = count_digits(p, 0, n);
    if (i == 0) return false;
    if (i < n && p[i] == '.') {
        Py_ssize_t frac = count_digits(p, i + 1, n);
        if (frac > 0) i += 1 + frac;
    }
    return i == n;
}

bool is_uuid(const char* p, Py_ssize_t n) {
    n = without_final_newline(p, n);
    if (n != 36) return false;
    for (Py_ssize_t i = 0; i < 36; ++i) {
        char c = p[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The fast walk.

template <Form F>
class FastWalk {
  public:
    FastWalk(PyObject* path, const char* data, Py_ssize_t len) : path_(path), data_(data) {
        for (Py_ssize_t i = 0; i < len;) {
            if (data[i] == '/') {
                ++i;
                continue;
            }
            Py_ssize_t j = i;
            while (j < len && data[j] != '/') ++j;
            if (!segs_.push({i, j - i})) {
                failed_ = true;
                return;
            }
            i = j;
        }
    }
    ~FastWalk() {
        for (size_t i = 0; i < caps_.size(); ++i) Py_XDECREF(caps_[i].value);
    }

    // The (route, params) tuple, Py_None, or nullptr on error.
    PyObject* run(RadixNode* root) {
        if (failed_) return nullptr;
        int found = walk(root, 0);
        if (found < 0) return nullptr;
        return found ? result_.release() : Py_NewRef(Py_None);
    }

  private:
    static constexpr bool kBytes = F == Form::Bytes;

    // Text of path[start:start+len]: the str itself for str paths, UTF-8 with
    // replacement for bytes paths.
    PyObject* text(const char* p, Py_ssize_t len, Py_ssize_t start) {
        if constexpr (kBytes) {
            return PyUnicode_DecodeUTF8(p, len, "replace");
        } else {
            return start >= 0 ? PyUnicode_Substring(path_, start, start + len)
                              : PyUnicode_FromStringAndSize(p, len);
        }
    }

    // A captured value: the text, percent-decoded only when it holds a '%'.
    PyObject* value(const char* p, Py_ssize_t len, Py_ssize_t start) {
        PyObject* t = text(p, len, start);
        if (!t || !contains_percent(p, len)) return t;
        Ref owned = Ref::steal(t);
        return call_unquote(t);
    }

    PyObject* capture_value(const Capture& c) {
        if (c.value) return Py_NewRef(c.value);
        const Slice& s = segs_[c.index];
        return text(data_ + s.start, s.len, s.start);
    }

    // {"_p_<i>": value} for every capture, plus `extra_name: extra` when given.
    PyObject* positional(PyObject* extra_name, PyObject* extra) {
        Ref d = Ref::steal(PyDict_New());
        if (!d) return nullptr;
        for (size_t i = 0; i < caps_.size(); ++i) {
            Ref key = Ref::steal(positional_key(caps_[i].index));
            Ref v = Ref::steal(key ? capture_value(caps_[i]) : nullptr);
            if (!v || PyDict_SetItem(d.get(), key.get(), v.get()) < 0) return nullptr;
        }
        if (extra_name && PyDict_SetItem(d.get(), extra_name, extra) < 0) return nullptr;
        return d.release();
    }

    // {names[i]: value_i}, with `extra` as the value of the last name when given.
    PyObject* named(PyObject* names, PyObject* extra) {
        Ref d = Ref::steal(_PyDict_NewPresized(PyList_GET_SIZE(names)));
        if (!d) return nullptr;
        for (size_t i = 0; i < caps_.size(); ++i) {
            Ref v = Ref::steal(capture_value(caps_[i]));
            if (!v || PyDict_SetItem(d.get(), PyList_GET_ITEM(names, i), v.get()) < 0)
                return nullptr;
        }
        if (extra && PyDict_SetItem(d.get(), PyList_GET_ITEM(names, caps_.size()), extra) < 0) {
            return nullptr;
        }
        return d.release();
    }

    int found(PyObject* route, PyObject* params) {
        if (!params) return -1;
        result_ = Ref::steal(PyTuple_Pack(2, route, params));
        Py_DECREF(params);
        return result_ ? 1 : -1;
    }

    int end_of_path(RadixNode* node) {
        if (node->is_leaf == Py_True && node->route != Py_None) {
            size_t n = caps_.size();
            if (n == 0) return found(node->route, Py_NewRef(Py_None));
            PyObject* names = node->param_names;
            bool rename = names != Py_None && static_cast<size_t>(PyList_GET_SIZE(names)) == n;
            return found(node->route,
                         rename ? named(names, nullptr) : positional(nullptr, nullptr));
        }
        PyObject* wc = node->wildcard_child;
        PyObject* suffix = kBytes ? node->wildcard_suffix_bytes : node->wildcard_suffix_str;
        if (wc != Py_None && as_node(wc)->route != Py_None && suffix == Py_None) {
            return found(as_node(wc)->route, positional(wildcard_name_of(node), S.empty));
        }
        return 0;
    }

    int check(PyObject* validator, const Slice& s) {
        if (validator == Py_None) return 1;
        const char* p = data_ + s.start;
        if (validator == (kBytes ? G.int_rx_bytes : G.int_rx_str)) return is_int(p, s.len);
        if (validator == (kBytes ? G.float_rx_bytes : G.float_rx_str)) return is_float(p, s.len);
        if (validator == (kBytes ? G.uuid_rx_bytes : G.uuid_rx_str)) return is_uuid(p, s.len);
        Ref seg = Ref::steal(kBytes ? PyBytes_FromStringAndSize(p, s.len)
                                    : PyUnicode_Substring(path_, s.start, s.start + s.len));
        if (!seg) return -1;
        Ref m = Ref::steal(PyObject_CallMethodOneArg(validator, S.match, seg.get()));
        if (!m) return -1;
        return m.get() != Py_None;
    }

    // The static child for a segment the index could not answer for.
    int child_from_dict(RadixNode* node, const Slice& s, Ref& child) {
        PyObject* key;
        Ref folded;
        const char* p = data_ + s.start;
        if constexpr (kBytes) {
            int r = ascii::is_ascii(p, s.len) ? 0 : fold_utf8(p, s.len, folded);
            if (r < 0) return -1;
            if (r) {
                key = folded.release();
            } else {
                key = PyBytes_FromStringAndSize(nullptr, s.len);
                if (!key) return -1;
                for (Py_ssize_t i = 0; i < s.len; ++i)
                    PyBytes_AS_STRING(key)[i] = lower_ascii(p[i]);
            }
        } else {
            key = PyUnicode_New(s.len, 127);
            if (!key) return -1;
            auto* out = static_cast<unsigned char*>(PyUnicode_DATA(key));
            for (Py_ssize_t i = 0; i < s.len; ++i) out[i] = lower_ascii(p[i]);
        }
        Ref owned = Ref::steal(key);
        PyObject* c = nullptr;
        if (PyDict_GetItemRef(kBytes ? node->children_bytes : node->children_str, key, &c) < 0) {
            return -1;
        }
        child = Ref::steal(c);
        if (c && !is_node(c)) return capi::expected_type("tidewell.routing.RadixNode", c);
        return 0;
    }

    int wildcard(RadixNode* node, Py_ssize_t index) {
        RadixNode* wc = as_node(node->wildcard_child);
        // The tail is the rest of the path with empty segments dropped: a slice of the
        // path unless it held repeated slashes, which are collapsed in a copy.
        const Slice& first = segs_[index];
        const Slice& last = segs_[segs_.size() - 1];
        Py_ssize_t start = first.start, end = last.start + last.len;
        Py_ssize_t joined = 0;
        for (size_t i = index; i < segs_.size(); ++i) joined += segs_[i].len + 1;
        joined -= 1;
        const char* tail = data_ + start;
        SmallVec<char, 256> copy;
        if (joined != end - start) {
            for (size_t i = index; i < segs_.size(); ++i) {
                if (i > static_cast<size_t>(index) && !copy.push('/')) return -1;
                for (Py_ssize_t k = 0; k < segs_[i].len; ++k) {
                    if (!copy.push(data_[segs_[i].start + k])) return -1;
                }
            }
            tail = &copy[0];
            start = -1;  // not a slice of the path any more
        }
        Py_ssize_t len = joined;
        PyObject* suffix = kBytes ? node->wildcard_suffix_bytes : node->wildcard_suffix_str;
        if (suffix != Py_None) {
            Py_ssize_t keep;
            if constexpr (kBytes) {
                keep = cut_suffix_bytes(tail, len, suffix);
            } else if (PyUnicode_IS_ASCII(suffix)) {
                keep = cut_suffix_ascii(tail, len, static_cast<const char*>(PyUnicode_DATA(suffix)),
                                        PyUnicode_GET_LENGTH(suffix));
            } else {
                keep = -1;  // a lower-cased ASCII tail only ends with an ASCII suffix
            }
            if (keep < 0) return keep == -1 ? 0 : -1;
            len = keep;
        }
        Ref v = Ref::steal(value(tail, len, start));
        if (!v) return -1;
        PyObject* names = wc->param_names;
        if (names != Py_None && PyList_GET_SIZE(names) > 0 &&
            static_cast<size_t>(PyList_GET_SIZE(names)) == caps_.size() + 1) {
            return found(wc->route, named(names, v.get()));
        }
        return found(wc->route, positional(wildcard_name_of(node), v.get()));
    }

    int walk(RadixNode* node, Py_ssize_t index) {
        if (static_cast<size_t>(index) == segs_.size()) return end_of_path(node);
        // The walk recurses once per segment, so a path of a few hundred segments cannot
        // exhaust the C stack; longer ones are guarded like any interpreter recursion.
        if (segs_.size() <= kUnguardedDepth) return step(node, index);
        if (Py_EnterRecursiveCall(" while matching a route")) return -1;
        int r = step(node, index);
        Py_LeaveRecursiveCall();
        return r;
    }
    static constexpr size_t kUnguardedDepth = 256;

    int step(RadixNode* node, Py_ssize_t index) {
        const Slice s = segs_[index];
        // 1. the static child
        bool use_dict;
        RadixNode* c = find_child(node, kBytes, data_ + s.start, s.len, &use_dict);
        Ref child = Ref::borrow(reinterpret_cast<PyObject*>(c));
        if (use_dict && child_from_dict(node, s, child) < 0) return -1;
        if (child) {
            int r = walk(child.as<RadixNode>(), index + 1);
            if (r) return r;
        }
        // 2. the parameter child
        if (node->param_child != Py_None) {
            Ref param = Ref::borrow(node->param_child);
            RadixNode* pc = param.as<RadixNode>();
            int ok = check(kBytes ? pc->param_validator_bytes : pc->param_validator_str, s);
            if (ok < 0) return -1;
            if (ok) {
                PyObject* v = nullptr;
                if (contains_percent(data_ + s.start, s.len)) {
                    if (!(v = value(data_ + s.start, s.len, s.start))) return -1;
                }
                if (!caps_.push({index, v})) {
                    Py_XDECREF(v);
                    return -1;
                }
                int r = walk(pc, index + 1);
                Py_XDECREF(caps_.back().value);
                caps_.pop();
                if (r) return r;
            }
        }
        // 3. the wildcard child
        if (node->wildcard_child != Py_None && as_node(node->wildcard_child)->route != Py_None) {
            Ref hold = Ref::borrow(node->wildcard_child);
            return wildcard(node, index);
        }
        return 0;
    }

    PyObject* path_;
    const char* data_;
    SmallVec<Slice, 32> segs_;
    SmallVec<Capture, 16> caps_;
    Ref result_;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------
// The object walk.

template <Form F>
PyObject* fast_unquote(PyObject* val) {
    if constexpr (F == Form::Bytes) return fast_unquote_bytes(val);
    return fast_unquote_str(val);
}

template <Form F>
PyObject* match_recursive(PyObject* self, PyObject* current, PyObject* segments, Py_ssize_t index,
                          PyObject* params) {
    constexpr bool kBytes = F == Form::Bytes;
    if (!capi::check_arg(current, &RadixNodeType, "current", false) ||
        !capi::check_arg(segments, &PyList_Type, "segments", false) ||
        !capi::check_arg(params, &PyDict_Type, "params", false)) {
        return nullptr;
    }
    RadixNode* node = as_node(current);
    Ref hold = Ref::borrow(current);
    Py_ssize_t nsegs = PyList_GET_SIZE(segments);
    Py_ssize_t nparams = PyDict_GET_SIZE(params);
    PyObject* wc_obj = node->wildcard_child;
    PyObject* suffix = kBytes ? node->wildcard_suffix_bytes : node->wildcard_suffix_str;

    if (index == nsegs) {
        if (node->is_leaf == Py_True && node->route != Py_None) {
            PyObject* names = node->param_names;
            if (names != Py_None && nparams > 0 && PyList_GET_SIZE(names) == nparams) {
                Ref values = Ref::steal(PyDict_Values(params));
                Ref d = Ref::steal(values ? PyDict_New() : nullptr);
                if (!d) return nullptr;
                for (Py_ssize_t i = 0; i < nparams; ++i) {
                    if (PyDict_SetItem(d.get(), PyList_GET_ITEM(names, i),
                                       PyList_GET_ITEM(values.get(), i)) < 0) {
                        return nullptr;
                    }
                }
                return PyTuple_Pack(2, node->route, d.get());
            }
            return PyTuple_Pack(2, node->route, nparams > 0 ? params : Py_None);
        }
        if (wc_obj != Py_None && as_node(wc_obj)->route != Py_None && suffix == Py_None) {
            Ref copy = Ref::steal(PyDict_Copy(params));
            if (!copy || PyDict_SetItem(copy.get(), wildcard_name_of(node), S.empty) < 0) {
                return nullptr;
            }
            return PyTuple_Pack(2, as_node(wc_obj)->route, copy.get());
        }
        Py_RETURN_NONE;
    }
    if (Py_EnterRecursiveCall(" while matching a route")) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;

    if (index < 0 || index > nsegs) return capi::raise(PyExc_IndexError, "list index out of range");
    PyObject* seg = PyList_GET_ITEM(segments, index);
    Ref keep_seg = Ref::borrow(seg);
    Ref lower;
    if constexpr (kBytes) {
        if (PyBytes_CheckExact(seg) &&
            !ascii::is_ascii(PyBytes_AS_STRING(seg), PyBytes_GET_SIZE(seg)) &&
            fold_utf8(PyBytes_AS_STRING(seg), PyBytes_GET_SIZE(seg), lower) < 0) {
            return nullptr;
        }
    }
    if (!lower) lower = Ref::steal(PyObject_CallMethodNoArgs(seg, S.lower));
    if (!lower) return nullptr;
    PyObject* child = nullptr;
    if (PyDict_GetItemRef(kBytes ? node->children_bytes : node->children_str, lower.get(), &child) <
        0) {
        return nullptr;
    }
    if (child) {
        Ref c = Ref::steal(child);
        Ref r = Ref::steal(match_recursive<F>(self, child, segments, index + 1, params));
        if (!r || r.get() != Py_None) return r.release();
    }
    if (node->param_child != Py_None) {
        Ref param = Ref::borrow(node->param_child);
        PyObject* validator = kBytes ? param.as<RadixNode>()->param_validator_bytes
                                     : param.as<RadixNode>()->param_validator_str;
        bool ok = true;
        if (validator != Py_None) {
            Ref m = Ref::steal(PyObject_CallMethodOneArg(validator, S.match, seg));
            if (!m) return nullptr;
            ok = m.get() != Py_None;
        }
        if (ok) {
            Ref copy = Ref::steal(PyDict_Copy(params));
            Ref key = Ref::steal(copy ? positional_key(index) : nullptr);
            Ref v = Ref::steal(key ? fast_unquote<F>(seg) : nullptr);
            if (!v || PyDict_SetItem(copy.get(), key.get(), v.get()) < 0) return nullptr;
            Ref r =
                Ref::steal(match_recursive<F>(self, param.get(), segments, index + 1, copy.get()));
            if (!r || r.get() != Py_None) return r.release();
        }
    }
    if (wc_obj != Py_None && as_node(wc_obj)->route != Py_None) {
        Ref wc = Ref::borrow(wc_obj);
        Ref rest = Ref::steal(PyList_GetSlice(segments, index, nsegs));
        if (!rest) return nullptr;
        Ref tail = Ref::steal(kBytes ? _PyBytes_Join(G.slash_bytes, rest.get())
                                     : PyUnicode_Join(S.slash, rest.get()));
        if (!tail) return nullptr;
        if (suffix != Py_None) {
            Py_ssize_t keep;
            if constexpr (kBytes) {
                keep = cut_suffix_bytes(PyBytes_AS_STRING(tail.get()), PyBytes_GET_SIZE(tail.get()),
                                        suffix);
            } else {
                keep = cut_suffix_text(tail.get(), suffix);
            }
            if (keep == -2) return nullptr;
            if (keep == -1) Py_RETURN_NONE;
            tail =
                Ref::steal(kBytes ? PyBytes_FromStringAndSize(PyBytes_AS_STRING(tail.get()), keep)
                                  : PyUnicode_Substring(tail.get(), 0, keep));
            if (!tail) return nullptr;
        }
        Ref copy = Ref::steal(PyDict_Copy(params));
        Ref v = Ref::steal(copy ? fast_unquote<F>(tail.get()) : nullptr);
        if (!v) return nullptr;
        PyObject* names = wc.as<RadixNode>()->param_names;
        if (names != Py_None && PyList_GET_SIZE(names) > 0 &&
            PyList_GET_SIZE(names) == PyDict_GET_SIZE(copy.get()) + 1) {
            Ref values = Ref::steal(PyDict_Values(copy.get()));
            if (!values || PyList_Append(values.get(), v.get()) < 0) return nullptr;
            Ref d = Ref::steal(PyDict_New());
            if (!d) return nullptr;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
                if (PyDict_SetItem(d.get(), PyList_GET_ITEM(names, i),
                                   PyList_GET_ITEM(values.get(), i)) < 0) {
                    return nullptr;
                }
            }
            return PyTuple_Pack(2, wc.as<RadixNode>()->route, d.get());
        }
        if (PyDict_SetItem(copy.get(), wildcard_name_of(node), v.get()) < 0) return nullptr;
        return PyTuple_Pack(2, wc.as<RadixNode>()->route, copy.get());
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// Entry: the static dicts, then the walk.

template <Form F>
PyObject* match_path(PyObject* self, PyObject* path) {
    constexpr bool kBytes = F == Form::Bytes;
    RadixTree* tree = as_tree(self);
    const char* data = nullptr;  // set when the path can take the fast walk
    Py_ssize_t n;
    bool double_slash;
    if constexpr (kBytes) {
        data = PyBytes_AS_STRING(path);
        n = PyBytes_GET_SIZE(path);
        double_slash = contains_double_slash(data, n);
    } else {
        n = PyUnicode_GET_LENGTH(path);
        if (PyUnicode_IS_ASCII(path)) {
            data = static_cast<const char*>(PyUnicode_DATA(path));
            double_slash = contains_double_slash(data, n);
        } else {
            Py_ssize_t at = PyUnicode_Find(path, S.double_slash, 0, n, 1);
            if (at == -2) return nullptr;
            double_slash = at >= 0;
        }
    }
    PyObject* routes = kBytes ? tree->static_routes_bytes : tree->static_routes_str;
    auto static_route = [&](PyObject* key, Ref& out) -> int {
        PyObject* route = nullptr;
        if (PyDict_GetItemRef(routes, key, &route) < 0) return -1;
        out = Ref::steal(route);
        return route && route != Py_None;
    };
    Ref route;
    if (!double_slash) {
        int r = static_route(path, route);
        if (r < 0) return nullptr;
        if (r) return PyTuple_Pack(2, route.get(), Py_None);
    }
    // Trailing slashes go, except for the path "/" itself.
    Py_ssize_t m = n;
    auto at = [&](Py_ssize_t i) -> Py_UCS4 {
        if (data) return static_cast<unsigned char>(data[i]);
        return PyUnicode_READ_CHAR(path, i);
    };
    if (n > 1 && at(n - 1) == '/') {
        while (m > 0 && at(m - 1) == '/') --m;
    }
    Ref shortened = Ref::borrow(path);
    if (m != n) {
        shortened = Ref::steal(kBytes ? PyBytes_FromStringAndSize(data, m)
                                      : PyUnicode_Substring(path, 0, m));
        if (!shortened) return nullptr;
    }
    if (m != n || double_slash) {
        int r = static_route(shortened.get(), route);
        if (r < 0) return nullptr;
        if (r) return PyTuple_Pack(2, route.get(), Py_None);
    }
    RadixNode* root = as_node(tree->root);
    if (m == 0 || (m == 1 && at(0) == '/')) {
        if (root->route != Py_None) return PyTuple_Pack(2, root->route, Py_None);
        // As at the end of any other path, a wildcard that requires a suffix cannot
        // match an empty remainder: "/*.txt" does not answer "/".
        PyObject* wc = root->wildcard_child;
        PyObject* suffix = kBytes ? root->wildcard_suffix_bytes : root->wildcard_suffix_str;
        if (wc != Py_None && as_node(wc)->route != Py_None && suffix == Py_None) {
            Ref params = Ref::steal(PyDict_New());
            if (!params || PyDict_SetItem(params.get(), wildcard_name_of(root), S.empty) < 0) {
                return nullptr;
            }
            return PyTuple_Pack(2, as_node(wc)->route, params.get());
        }
        Py_RETURN_NONE;
    }
    Ref hold = Ref::borrow(tree->root);
    if (data) return FastWalk<F>(path, data, m).run(root);
    // A non-ASCII str path: the object walk over its non-empty pieces.
    Ref pieces = Ref::steal(PyUnicode_Split(shortened.get(), S.slash, -1));
    Ref segments = Ref::steal(pieces ? PyList_New(0) : nullptr);
    if (!segments) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
        PyObject* piece = PyList_GET_ITEM(pieces.get(), i);
        if (PyUnicode_GET_LENGTH(piece) && PyList_Append(segments.get(), piece) < 0) return nullptr;
    }
    Ref params = Ref::steal(PyDict_New());
    if (!params) return nullptr;
    return match_recursive<F>(self, tree->root, segments.get(), 0, params.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------

PyObject* call_unquote(PyObject* text) {
    // Looked up at each call, so replacing the module's `unquote` takes effect.
    PyObject* fn = nullptr;
    if (PyDict_GetItemRef(G.module_dict, S.unquote, &fn) < 0) return nullptr;
    if (!fn) return PyErr_Format(PyExc_NameError, "name 'unquote' is not defined");
    Ref f = Ref::steal(fn);
    return PyObject_CallOneArg(fn, text);
}

PyObject* fast_unquote_str(PyObject* val) {
    if (!PyUnicode_Check(val)) return capi::argument_type("val", "str", val);
    Py_ssize_t at = PyUnicode_FindChar(val, '%', 0, PyUnicode_GET_LENGTH(val), 1);
    if (at == -2) return nullptr;
    return at < 0 ? Py_NewRef(val) : call_unquote(val);
}

PyObject* fast_unquote_bytes(PyObject* val) {
    if (!PyBytes_Check(val)) return capi::argument_type("val", "bytes", val);
    Ref text =
        Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(val), PyBytes_GET_SIZE(val), "replace"));
    if (!text) return nullptr;
    if (!contains_percent(PyBytes_AS_STRING(val), PyBytes_GET_SIZE(val))) return text.release();
    return call_unquote(text.get());
}

PyObject* tree_match_str(PyObject* self, PyObject* path) {
    if (!PyUnicode_Check(path)) return capi::argument_type("path", "str", path);
    return match_path<Form::Str>(self, path);
}

PyObject* tree_match_bytes(PyObject* self, PyObject* path) {
    if (!PyBytes_Check(path)) return capi::argument_type("path", "bytes", path);
    return match_path<Form::Bytes>(self, path);
}

PyObject* tree_match_body(PyObject* self, PyObject* path) {
    if (PyUnicode_Check(path)) [[likely]]
        return match_path<Form::Str>(self, path);
    if (PyBytes_Check(path)) return match_path<Form::Bytes>(self, path);
    Ref text = Ref::steal(PyObject_Str(path));
    if (!text) return nullptr;
    return match_path<Form::Str>(self, text.get());
}

PyObject* tree_match_recursive_str(PyObject* self, PyObject* current, PyObject* segments,
                                   Py_ssize_t index, PyObject* params) {
    return match_recursive<Form::Str>(self, current, segments, index, params);
}

PyObject* tree_match_recursive_bytes(PyObject* self, PyObject* current, PyObject* segments,
                                     Py_ssize_t index, PyObject* params) {
    return match_recursive<Form::Bytes>(self, current, segments, index, params);
}

}  // namespace tidewell::routing
