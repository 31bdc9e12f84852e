// Server-sent events: one event object framed as the lines of one event block. Line
// breaks (CR LF, LF or a lone CR: tidewell/sse_lines.h) are removed from the id and the
// event name, and split a comment into one comment line each, so no value can end a field
// early.
#include <cstdio>
#include <cstring>

#include "scribe_internal.h"
#include "tidewell/sse_lines.h"

namespace tidewell::scribe {

namespace {

// A field value as UTF-8, borrowed from the str's own cache.
struct Text {
    const char* data = nullptr;
    Py_ssize_t len = 0;
    Py_ssize_t kept = 0;  // bytes left once the line breaks are removed
};

// Whether `value` is a non-empty str; -1 when it does not encode.
int utf8_field(PyObject* value, Text& out) {
    if (!value || !PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) == 0) return 0;
    out.data = PyUnicode_AsUTF8AndSize(value, &out.len);
    return out.data ? 1 : -1;
}

Py_ssize_t break_at(const char* d, Py_ssize_t len, Py_ssize_t i) {
    return sse::line_break_at(d, len, i);
}

Py_ssize_t count_kept(const Text& t) {
    Py_ssize_t removed = 0;
    for (Py_ssize_t i = 0; i < t.len;) {
        Py_ssize_t b = break_at(t.data, t.len, i);
        removed += b;
        i += b ? b : 1;
    }
    return t.len - removed;
}

char* put(char* p, const char* s, size_t n) {
    memcpy(p, s, n);
    return p + n;
}

char* put_without_breaks(char* p, const Text& t) {
    for (Py_ssize_t i = 0; i < t.len;) {
        Py_ssize_t b = break_at(t.data, t.len, i);
        if (b) {
            i += b;
        } else {
            *p++ = t.data[i++];
        }
    }
    return p;
}

// One ": <part>\n" per part of the comment split at its line breaks; the size first.
Py_ssize_t comment_size(const Text& t) {
    Py_ssize_t parts = 1, breaks = 0;
    for (Py_ssize_t i = 0; i < t.len;) {
        Py_ssize_t b = break_at(t.data, t.len, i);
        if (b) {
            ++parts;
            breaks += b;
        }
        i += b ? b : 1;
    }
    return t.len - breaks + parts * 3;
}

char* put_comment(char* p, const Text& t) {
    p = put(p, ": ", 2);
    for (Py_ssize_t i = 0; i < t.len;) {
        Py_ssize_t b = break_at(t.data, t.len, i);
        if (b) {
            p = put(p, "\n: ", 3);
            i += b;
        } else {
            *p++ = t.data[i++];
        }
    }
    *p++ = '\n';
    return p;
}

[[gnu::cold]] PyObject* not_text(PyObject* data) {
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.30s'",
                 Py_TYPE(data)->tp_name, "encode");
    return nullptr;
}

}  // namespace

PyObject* write_sse(PyObject* event) {
    if (!capi::check_arg(event, G.ServerSentEvent, "event", false)) return nullptr;
    auto* e = reinterpret_cast<ServerSentEvent*>(event);
    // Held, since a redefined write_data() may replace the fields while their UTF-8 is
    // still to be copied.
    Ref id_str = Ref::borrow(e->id), comment_str = Ref::borrow(e->comment),
        name_str = Ref::borrow(e->event);
    Text id, comment, name, data;
    if (utf8_field(id_str.get(), id) < 0 || utf8_field(comment_str.get(), comment) < 0 ||
        utf8_field(name_str.get(), name) < 0) {
        return nullptr;
    }
    // write_data() runs only for true data; its str is held until the block is built.
    Ref data_text;
    Ref data_obj = Ref::borrow(e->data);  // its __bool__ may replace the field
    int has_data = data_obj ? PyObject_IsTrue(data_obj.get()) : 0;
    if (has_data < 0) return nullptr;
    if (has_data) {
        data_text = Ref::steal(G.contents->server_sent_event->write_data(event));
        if (!data_text) return nullptr;
        if (!PyUnicode_Check(data_text.get())) return not_text(data_text.get());
        data.data = PyUnicode_AsUTF8AndSize(data_text.get(), &data.len);
        if (!data.data) return nullptr;
    }
    char retry[32];
    int retry_len = e->retry >= 0 ? snprintf(retry, sizeof retry, "retry: %lld\n",
                                             static_cast<long long>(e->retry))
                                  : 0;

    Py_ssize_t size = 1 + retry_len;
    if (id.data) size += 5 + count_kept(id);
    if (comment.data) size += comment_size(comment);
    if (name.data) size += 8 + count_kept(name);
    if (has_data) size += 7 + data.len;

    PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
    if (!out) return nullptr;
    char* p = PyBytes_AS_STRING(out);
    if (id.data) {
        p = put(p, "id: ", 4);
        p = put_without_breaks(p, id);
        *p++ = '\n';
    }
    if (comment.data) p = put_comment(p, comment);
    if (name.data) {
        p = put(p, "event: ", 7);
        p = put_without_breaks(p, name);
        *p++ = '\n';
    }
    if (has_data) {
        p = put(p, "data: ", 6);
        p = put(p, data.data, data.len);
        *p++ = '\n';
    }
    p = put(p, retry, retry_len);
    *p++ = '\n';
    return out;
}

namespace {

const capi::Signature<1> write_sse_sig{"write_sse", {"event"}, 1};

PyObject* py_write_sse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!write_sse_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return write_sse(a[0]);
}

}  // namespace

PyMethodDef sse_methods[] = {
    {"write_sse", capi::fastcall(py_write_sse), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("write_sse($module, /, event)\n--\n\n"
               "The bytes of one server-sent event block: id, comment, event, data and retry "
               "lines, then the empty line.")},
    {nullptr},
};

}  // namespace tidewell::scribe
