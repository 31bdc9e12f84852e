// Content and its native subtypes TextContent, HTMLContent and JSONContent: a content
// type and a body held in memory. Handlers build one per response, so the exact types
// are constructed through tp_vectorcall; subclasses go through tp_new (defaults) and
// tp_init (arguments), so a subclass may define its own __init__ signature.
#include "contents_internal.h"

namespace tidewell::contents {

namespace {

// The length of a body given to Content(); bytes-like objects only, so `length` is
// always the number of bytes a server will send.
bool body_length(PyObject* data, int64_t* length) {
    // A bytes subclass passes here too (PyBytes_Check), and its size is the byte count the field
    // records.
    if (PyBytes_Check(data)) [[likely]] {
        *length = PyBytes_GET_SIZE(data);
        return true;
    }
    if (PyByteArray_Check(data)) {
        *length = PyByteArray_GET_SIZE(data);
        return true;
    }
    // A memoryview is measured through its buffer: `view.len` is itemsize times item count, so a
    // view over four 4-byte ints gives 16, not 4. PyBUF_FULL_RO accepts any layout or format.
    if (PyMemoryView_Check(data)) {
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_FULL_RO) < 0) return false;  // released
        *length = view.len;
        PyBuffer_Release(&view);
        return true;
    }
    // Any other object, a str included, fails with "Argument 'data' has incorrect type (expected
    // bytes, got str)".
    capi::argument_type("data", "bytes", data);
    return false;
}

// bytes subclasses are accepted; a str such as "text/plain" is refused with the same argument
// error naming content_type.
bool check_type(PyObject* content_type) {
    if (content_type == Py_None || PyBytes_Check(content_type)) [[likely]]
        return true;
    capi::argument_type("content_type", "bytes", content_type);
    return false;
}

// `type` borrowed, `body` stolen. The object is left untracked when its fields are atoms.
PyObject* make(PyTypeObject* t, PyObject* type, PyObject* body, int64_t length) {
    // A null body means the step that built it (utf8, json_body) already set an error, so callers
    // can pass its result straight in.
    if (!body) return nullptr;
    // PyObject_GC_New leaves the object untracked. Only the body is passed to track_if_needed,
    // because the type has passed check_type or is one of the module's fixed content types.
    Content* self = PyObject_GC_New(Content, t);
    if (!self) {
        // The body was stolen, so it is dropped here or it would leak.
        Py_DECREF(body);
        return nullptr;
    }
    self->type = Py_NewRef(type);
    self->body = body;
    self->length = length;
    track_if_needed(reinterpret_cast<PyObject*>(self), body);
    return reinterpret_cast<PyObject*>(self);
}

// Replaces the fields of an existing object (tp_init); `body` stolen.
int reinit(PyObject* op, PyObject* type, PyObject* body, int64_t length) {
    // A failed body build returns -1 before any field is touched, so a failing __init__ leaves the
    // old content intact.
    if (!body) return -1;
    Content* self = as_content(op);
    capi::assign(self->type, type);
    // Same order as capi::assign: the old body is released only after the field holds the new one,
    // so code run by its destructor sees a consistent object.
    PyObject* old = self->body;
    self->body = body;
    Py_XDECREF(old);
    self->length = length;
    track_if_needed(op, body);
    return 0;
}

PyObject* utf8(PyObject* text, const char* name) {
    // The Raised result converts to null, which make and reinit then report. Passing b"x" to
    // TextContent raises "Argument 'text' has incorrect type (expected str, got bytes)"; encoding
    // itself can still fail on lone surrogates.
    if (!PyUnicode_Check(text)) return capi::argument_type(name, "str", text);
    return PyUnicode_AsUTF8String(text);
}

// dumps(data) for JSONContent: bytes as returned, str encoded as UTF-8.
PyObject* json_body(PyObject* data, PyObject* dumps) {
    // A null or None dumps falls back to json_dumps, the configured settings' dumps.
    Ref out =
        Ref::steal(dumps && dumps != Py_None ? PyObject_CallOneArg(dumps, data) : json_dumps(data));
    if (!out) return nullptr;
    if (PyBytes_CheckExact(out.get())) [[likely]]
        return out.release();
    if (PyUnicode_Check(out.get())) return PyUnicode_AsUTF8String(out.get());
    // A bytes subclass is copied into exact bytes, and a str (or subclass) is encoded, so the
    // stored body is always an exact bytes object.
    if (PyBytes_Check(out.get())) return PyBytes_FromObject(out.get());
    // For example a dumps returning an int raises "Expected str or bytes from the JSON dumps
    // function, got int".
    return capi::expected_type("str or bytes from the JSON dumps function", out.get());
}

// Null gives 0 only so the call expression is well formed; make and reinit return on a null body
// before using the length.
inline int64_t bytes_len(PyObject* b) {
    return b ? PyBytes_GET_SIZE(b) : 0;
}

// --- Content -------------------------------------------------------------------------

const capi::Signature<2> content_sig{"Content", {"content_type", "data"}, 2};

PyObject* content_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
    PyObject* a[2];
    // `a` holds borrowed arguments, hence the Py_NewRef before handing the body to make, which
    // steals it.
    if (!content_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    int64_t length;
    if (!check_type(a[0]) || !body_length(a[1], &length)) return nullptr;
    return make(reinterpret_cast<PyTypeObject*>(type), a[0], Py_NewRef(a[1]), length);
}

PyObject* content_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc is used so subclass layouts and their own size are honoured. A GC object from the
    // generic allocator starts tracked, unlike the ones make builds.
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    Content* self = as_content(op);
    self->type = Py_None;  // immortal: no reference to take
    self->body = Py_None;
    // -1 marks the length as unknown (see the `length` docstring), so a subclass whose __init__
    // never reaches Content.__init__ still holds valid fields.
    self->length = -1;
    return op;
}

int content_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(content_sig, args, kwargs, a)) return -1;
    int64_t length;
    if (!check_type(a[0]) || !body_length(a[1], &length)) return -1;
    // Calling __init__ again on a live object is allowed: reinit releases the previous type and
    // body.
    return reinit(op, a[0], Py_NewRef(a[1]), length);
}

int content_traverse(PyObject* op, visitproc visit, void* arg) {
    // Py_VISIT skips null, so fields emptied by content_clear or a member delete are fine here.
    Py_VISIT(as_content(op)->type);
    Py_VISIT(as_content(op)->body);
    return 0;
}

int content_clear(PyObject* op) {
    // Fields may be null afterwards, which is why the getters, methods and repr go through
    // capi::or_none.
    Py_CLEAR(as_content(op)->type);
    Py_CLEAR(as_content(op)->body);
    return 0;
}

void content_dealloc(PyObject* op) {
    // Untracking first keeps the collector from traversing the object while its fields are being
    // cleared.
    PyObject_GC_UnTrack(op);
    content_clear(op);
    Py_TYPE(op)->tp_free(op);  // a heap subclass's type reference is dropped by
                               // the interpreter's subtype_dealloc, not here
}

PyObject* content_repr(PyObject* op) {
    Content* self = as_content(op);
    // For example "<tidewell.contents.Content type=b'text/plain' length=5>"; a cleared type prints
    // as None.
    return PyUnicode_FromFormat("<%s type=%R length=%lld>", Py_TYPE(op)->tp_name,
                                capi::or_none(self->type), static_cast<long long>(self->length));
}

// --- attributes ----------------------------------------------------------------------

PyTypeObject* const bytes_type = &PyBytes_Type;
// The type check happens in capi::field_set with None allowed. It takes the address of a pointer,
// hence the `bytes_type` variable.
const capi::TypedField f_type{"type", offsetof(Content, type), &bytes_type, "bytes",
                              capi::TypedField::OrNone};

// body takes any value and is set through any_field_set, so tracking is reconsidered whenever the
// body changes.
const capi::TypedField f_body{"body", offsetof(Content, body), nullptr, nullptr,
                              capi::TypedField::Any};
// length is a raw int64_t, not an object slot, so it has its own getter and setter reading at the
// recorded offset.
const capi::TypedField f_length{"length", offsetof(Content, length), nullptr, nullptr,
                                capi::TypedField::Any};

PyGetSetDef content_getset[] = {
    {"type", capi::field_get, capi::field_set, PyDoc_STR("The content type (bytes or None)."),
     const_cast<capi::TypedField*>(&f_type)},
    {"body", capi::field_get, any_field_set, PyDoc_STR("The body, or None when it is streamed."),
     const_cast<capi::TypedField*>(&f_body)},
    {"length", int64_field_get, int64_field_set,
     PyDoc_STR("The body's length in bytes; negative when it is not known in advance."),
     const_cast<capi::TypedField*>(&f_length)},
    {nullptr},
};

// --- methods -------------------------------------------------------------------------

PyObject* content_read(PyObject* op, PyObject*) {
    // read and stream hand out the body, or None when it has been deleted.
    return new_ready(Py_NewRef(capi::or_none(as_content(op)->body)));
}

PyObject* content_stream(PyObject* op, PyObject*) {
    return new_body_stream(capi::or_none(as_content(op)->body));
}

PyObject* content_dispose_method(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

// get_parts shares content_stream with stream, so the two always yield the same chunks.
PyMethodDef content_methods[] = {
    {"read", content_read, METH_NOARGS,
     PyDoc_STR("read($self, /)\n--\n\nAwaitable: the whole body.")},
    {"stream", content_stream, METH_NOARGS,
     PyDoc_STR("stream($self, /)\n--\n\nAsync iterator over the body's chunks.")},
    {"get_parts", content_stream, METH_NOARGS,
     PyDoc_STR("get_parts($self, /)\n--\n\nAsync iterator over the body's chunks, for sending.")},
    {"dispose", content_dispose_method, METH_NOARGS,
     PyDoc_STR("dispose($self, /)\n--\n\nDrops what the content holds for one request. A body "
               "in memory is kept: one content object may serve many responses.")},
    {nullptr},
};

// Filled by init_content_dispatch; content_dispose goes through it only for instances of types
// other than the four native ones.
capi::OverrideSlot dispose_slot;

// --- TextContent, HTMLContent, JSONContent ---------------------------------------------

const capi::Signature<1> text_sig{"TextContent", {"text"}, 1};
const capi::Signature<1> html_sig{"HTMLContent", {"html"}, 1};
const capi::Signature<2> json_sig{"JSONContent", {"data", "dumps"}, 1};

// Text in the fixed content type `*type`: the body is its UTF-8.
PyObject* text_like_new(const capi::Signature<1>& sig, PyObject* content_type, PyObject* type,
                        PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    // A non-str argument or a failed encoding leaves body null, and make then returns null.
    PyObject* body = utf8(a[0], sig.names[0]);
    return make(reinterpret_cast<PyTypeObject*>(type), content_type, body, bytes_len(body));
}

int text_like_init(const capi::Signature<1>& sig, PyObject* content_type, PyObject* op,
                   PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!capi::parse_tuple_dict(sig, args, kwargs, a)) return -1;
    PyObject* body = utf8(a[0], sig.names[0]);
    return reinit(op, content_type, body, bytes_len(body));
}

PyObject* text_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // G.text_plain is the module's shared content-type object; make and reinit take their own
    // reference to it.
    return text_like_new(text_sig, G.text_plain, type, args, nargsf, kwnames);
}

int text_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    return text_like_init(text_sig, G.text_plain, op, args, kwargs);
}

PyObject* html_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return text_like_new(html_sig, G.text_html, type, args, nargsf, kwnames);
}

int html_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    return text_like_init(html_sig, G.text_html, op, args, kwargs);
}

PyObject* json_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[2];
    if (!json_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    PyObject* body = json_body(a[0], a[1]);
    // JSON bodies always get G.application_json, whatever dumps returned.
    return make(reinterpret_cast<PyTypeObject*>(type), G.application_json, body, bytes_len(body));
}

int json_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(json_sig, args, kwargs, a)) return -1;
    PyObject* body = json_body(a[0], a[1]);
    return reinit(op, G.application_json, body, bytes_len(body));
}

// BASETYPE lets Python code subclass every content type; HAVE_GC matches the traverse and clear
// slots that all four types install.
constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// The native subtypes differ from Content only in their constructors.
PyTypeObject content_subtype(const char* name, const char* doc, initproc init,
                             vectorcallfunc vectorcall) {
    // clang-format off
    return PyTypeObject{
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
        .tp_basicsize = sizeof(Content),
        .tp_dealloc = content_dealloc,
        .tp_flags = kFlags,
        .tp_doc = doc,
        .tp_traverse = content_traverse,
        .tp_clear = content_clear,
        .tp_base = &ContentType,
        .tp_init = init,
        .tp_new = content_new,
        .tp_vectorcall = vectorcall,
    };
    // clang-format on
}

}  // namespace

int any_field_set(PyObject* self, PyObject* value, void* closure) {
    if (capi::field_set(self, value, closure) < 0) return -1;
    // Storing the value succeeded, so the object's tracking is brought in line with what the new
    // body holds.
    track_if_needed(self, value);
    return 0;
}

PyObject* int64_field_get(PyObject* self, void* closure) {
    const auto* f = static_cast<const capi::TypedField*>(closure);
    return PyLong_FromLongLong(
        *reinterpret_cast<int64_t*>(reinterpret_cast<char*>(self) + f->offset));
}

int int64_field_set(PyObject* self, PyObject* value, void* closure) {
    const auto* f = static_cast<const capi::TypedField*>(closure);
    // A null value is a `del`, which length refuses because an int64_t has no empty state.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s' of '%.100s' objects",
                     f->name, Py_TYPE(self)->tp_name);
        return -1;
    }
    // PyLong_Check admits bool, so `length = True` stores 1. Values outside the long long range
    // fail in the conversion with its overflow error.
    if (!PyLong_Check(value)) return capi::expected_type("int", value);
    long long v = PyLong_AsLongLong(value);
    // -1 is a legal length, so only a set error marks failure.
    if (v == -1 && PyErr_Occurred()) return -1;
    *reinterpret_cast<int64_t*>(reinterpret_cast<char*>(self) + f->offset) = v;
    return 0;
}

PyObject* json_dumps(PyObject* data) {
    PyObject* args[2] = {G.json_settings, data};
    // args[0] is the receiver, so the count of 2 includes it: this calls
    // G.json_settings.dumps(data) with the method name from S.dumps.
    return PyObject_VectorcallMethod(S.dumps, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

int content_dispose(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    // The native types hold nothing per request, so they skip the lookup of a Python-level
    // override.
    if (t == &ContentType || t == &TextContentType || t == &HTMLContentType ||
        t == &JSONContentType) [[likely]] {
        return 0;  // nothing is held for a request
    }
    // Other types are handed to dispose_slot, with a fallback that reports success.
    return dispose_slot.dispatch_status(&ContentType, self, {}, [] { return 0; });
}

int init_content_dispatch() {
    // This must run once ContentType exists and before content_dispose is used on subclass
    // instances, since that path goes through dispose_slot.
    return dispose_slot.init(&ContentType, "dispose");
}

// clang-format off
PyTypeObject ContentType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.contents.Content",
    .tp_basicsize = sizeof(Content),
    .tp_dealloc = content_dealloc,
    .tp_repr = content_repr,
    .tp_flags = kFlags,
    .tp_doc = PyDoc_STR("Content(content_type, data)\n--\n\n"
                        "A body held in memory with its content type (bytes or None)."),
    .tp_traverse = content_traverse,
    .tp_clear = content_clear,
    .tp_methods = content_methods,
    .tp_getset = content_getset,
    .tp_init = content_init,
    .tp_new = content_new,
    .tp_vectorcall = content_vectorcall,
};
// clang-format on

PyTypeObject TextContentType =
    content_subtype("tidewell.contents.TextContent",
                    PyDoc_STR("TextContent(text)\n--\n\n"
                              "Plain text, sent as UTF-8 with the type text/plain; charset=utf-8."),
                    text_init, text_vectorcall);

// Built by content_subtype, so it shares Content's dealloc, GC slots and tp_new, and differs only
// in its constructors.
PyTypeObject HTMLContentType =
    content_subtype("tidewell.contents.HTMLContent",
                    PyDoc_STR("HTMLContent(html)\n--\n\n"
                              "HTML, sent as UTF-8 with the type text/html; charset=utf-8."),
                    html_init, html_vectorcall);

// dumps is optional; json_body decides between the given function and the settings' dumps.
PyTypeObject JSONContentType =
    content_subtype("tidewell.contents.JSONContent",
                    PyDoc_STR("JSONContent(data, dumps=None)\n--\n\n"
                              "`data` serialised by `dumps` (json_settings.dumps when None), "
                              "sent with the type application/json."),
                    json_init, json_vectorcall);

}  // namespace tidewell::contents
