// ServerSentEvent and TextServerSentEvent: the fields of one event of a text/event-stream
// and write_data(), the text that goes after "data: ".
#include "contents_internal.h"
#include "tidewell/sse_lines.h"

namespace tidewell::contents {

namespace {

// The parameter order fixes the slots parse() reads by index: a[0] data, a[1] event, a[2] id, a[3]
// retry, a[4] comment.
const capi::Signature<5> event_sig{
    "ServerSentEvent", {"data", "event", "id", "retry", "comment"}, 1};
// It has the same parameter names and order as event_sig, so parse() and fill() serve both types;
// only the type name differs.
const capi::Signature<5> text_event_sig{
    "TextServerSentEvent", {"data", "event", "id", "retry", "comment"}, 1};

// Holds the checked arguments between parse() and fill(). The object fields are still the pointers
// from the argument slots, and retry is already converted to an integer.
struct EventArgs {
    PyObject* data;
    PyObject* event;
    PyObject* id;
    int64_t retry;
    PyObject* comment;
};

// An absent slot (null) or None becomes Py_None, so the constructors never store event, id or
// comment as null. Any other non-str value is refused through capi::argument_type, and the call
// returns false.
bool check_text(PyObject*& value, const char* name) {
    if (!value || value == Py_None) {
        value = Py_None;
        return true;
    }
    if (PyUnicode_Check(value)) return true;
    capi::argument_type(name, "str", value);
    return false;
}

// An omitted retry becomes -1, which the retry attribute treats as none. An explicit None is
// refused because it is not an int, while True and False pass because bool is an int subclass.
bool check_retry(PyObject* value, int64_t* out) {
    if (!value) {
        *out = -1;
        return true;
    }
    if (!PyLong_Check(value)) {
        capi::argument_type("retry", "int", value);
        return false;
    }
    // PyLong_AsLongLong returns -1 both for a real -1 and on overflow, so PyErr_Occurred tells
    // them apart: retry=-1 is stored, while retry=2**70 fails with OverflowError.
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Checks run in a fixed order and stop at the first refused argument. Only the text variant
// requires data to be a str; a plain event takes any object and leaves it to write_data to
// serialize. check_text may rewrite slots of `a` to Py_None.
bool parse(bool text, PyObject* (&a)[5], EventArgs* out) {
    if (text && !PyUnicode_Check(a[0])) {
        capi::argument_type("data", "str", a[0]);
        return false;
    }
    if (!check_text(a[1], "event") || !check_text(a[2], "id") || !check_retry(a[3], &out->retry) ||
        !check_text(a[4], "comment")) {
        return false;
    }
    // data is stored as given, None included; for a plain event, json_dumps decides later what it
    // becomes.
    out->data = a[0];
    out->event = a[1];
    out->id = a[2];
    out->comment = a[4];
    return true;
}

// Shared by the vectorcall constructor and __init__. capi::assign stores each object field, so a
// repeated __init__ on a live event replaces the previous values. Only data is handed to
// track_if_needed, since the other object fields are str or None.
void fill(PyObject* op, const EventArgs& e) {
    ServerSentEvent* self = as_event(op);
    capi::assign(self->data, e.data);
    capi::assign(self->event, e.event);
    capi::assign(self->id, e.id);
    self->retry = e.retry;
    capi::assign(self->comment, e.comment);
    track_if_needed(op, e.data);
}

// Builds an instance for the vectorcall path without going through tp_alloc or tp_new.
// PyObject_GC_New does not clear memory, so the four object fields are nulled before fill()
// assigns them.
PyObject* make(PyObject* type, const EventArgs& e) {
    ServerSentEvent* self = PyObject_GC_New(ServerSentEvent, reinterpret_cast<PyTypeObject*>(type));
    if (!self) return nullptr;
    self->data = nullptr;
    self->event = nullptr;
    self->id = nullptr;
    self->comment = nullptr;
    fill(reinterpret_cast<PyObject*>(self), e);
    return reinterpret_cast<PyObject*>(self);
}

// ServerSentEvent and TextServerSentEvent differ only in what `data` must be.
PyObject* event_like_new(const capi::Signature<5>& sig, bool text, PyObject* type,
                         PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[5];
    EventArgs e;
    // PyVectorcall_NARGS strips the offset flag bit from nargsf to get the real positional count.
    if (!sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a) || !parse(text, a, &e)) {
        return nullptr;
    }
    return make(type, e);
}

int event_like_init(const capi::Signature<5>& sig, bool text, PyObject* op, PyObject* args,
                    PyObject* kwargs) {
    PyObject* a[5];
    EventArgs e;
    // On the tp_init path the object already holds event_new's defaults, and fill() overwrites
    // them with the parsed values.
    if (!capi::parse_tuple_dict(sig, args, kwargs, a) || !parse(text, a, &e)) return -1;
    fill(op, e);
    return 0;
}

PyObject* event_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    return event_like_new(event_sig, false, type, args, nargsf, kwnames);
}

int event_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    return event_like_init(event_sig, false, op, args, kwargs);
}

PyObject* text_event_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    return event_like_new(text_event_sig, true, type, args, nargsf, kwnames);
}

int text_event_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    return event_like_init(text_event_sig, true, op, args, kwargs);
}

// Allocator for the tp_new path. The defaults match the documented signature (data None, retry
// -1), so an instance created without __init__ is still complete.
PyObject* event_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    ServerSentEvent* self = as_event(op);
    self->data = Py_None;  // immortal: no reference to take
    self->event = Py_None;
    self->id = Py_None;
    self->retry = -1;
    self->comment = Py_None;
    return op;
}

// Visits the four object fields; retry is a plain integer and holds no reference.
int event_traverse(PyObject* op, visitproc visit, void* arg) {
    ServerSentEvent* self = as_event(op);
    Py_VISIT(self->data);
    Py_VISIT(self->event);
    Py_VISIT(self->id);
    Py_VISIT(self->comment);
    return 0;
}

// Fields may be null after this, and event_repr and write_data_body read them through
// capi::or_none.
int event_clear(PyObject* op) {
    ServerSentEvent* self = as_event(op);
    Py_CLEAR(self->data);
    Py_CLEAR(self->event);
    Py_CLEAR(self->id);
    Py_CLEAR(self->comment);
    return 0;
}

void event_dealloc(PyObject* op) {
    // Untracking comes first so that a collection cannot traverse the object while its fields are
    // being released.
    PyObject_GC_UnTrack(op);
    event_clear(op);
    Py_TYPE(op)->tp_free(op);  // a heap subclass's type reference is dropped by
                               // the interpreter's subtype_dealloc
}

// Shows only event, id and retry; data and comment are left out of the text.
PyObject* event_repr(PyObject* op) {
    ServerSentEvent* self = as_event(op);
    return PyUnicode_FromFormat("<%s event=%R id=%R retry=%lld>", Py_TYPE(op)->tp_name,
                                capi::or_none(self->event), capi::or_none(self->id),
                                static_cast<long long>(self->retry));
}

// --- attributes ----------------------------------------------------------------------

PyTypeObject* const str_type = &PyUnicode_Type;
// event, id and comment share str_type with OrNone, so the generic setter accepts only str or None
// for them.
const capi::TypedField f_event{"event", offsetof(ServerSentEvent, event), &str_type, "str",
                               capi::TypedField::OrNone};
const capi::TypedField f_id{"id", offsetof(ServerSentEvent, id), &str_type, "str",
                            capi::TypedField::OrNone};
const capi::TypedField f_comment{"comment", offsetof(ServerSentEvent, comment), &str_type, "str",
                                 capi::TypedField::OrNone};

// data and retry carry no type: their getset entries use any_field_set and the int64 accessors
// instead of capi::field_set.
const capi::TypedField f_data{"data", offsetof(ServerSentEvent, data), nullptr, nullptr,
                              capi::TypedField::Any};
const capi::TypedField f_retry{"retry", offsetof(ServerSentEvent, retry), nullptr, nullptr,
                               capi::TypedField::Any};

// PyGetSetDef takes a non-const void* closure, so the addresses of the const TypedFields are cast
// for it.
#define FIELD(f) const_cast<capi::TypedField*>(&f)
PyGetSetDef event_getset[] = {
    {"data", capi::field_get, any_field_set, PyDoc_STR("The event's data; written only when true."),
     FIELD(f_data)},
    {"event", capi::field_get, capi::field_set, PyDoc_STR("The event name (str or None)."),
     FIELD(f_event)},
    {"id", capi::field_get, capi::field_set, PyDoc_STR("The event id (str or None)."), FIELD(f_id)},
    {"retry", int64_field_get, int64_field_set,
     PyDoc_STR("Reconnection time in milliseconds; negative for none."), FIELD(f_retry)},
    {"comment", capi::field_get, capi::field_set, PyDoc_STR("A comment (str or None)."),
     FIELD(f_comment)},
    {nullptr},
};
#undef FIELD

// A line break inside the data would end the field early: each one (tidewell/sse_lines.h)
// becomes LF followed by a new "data: " prefix, so multi-line text stays inside one event.
template <class Char>
PyObject* continue_lines_of(PyObject* text) {
    // kNextLen is 7: the LF plus the 6 characters of the prefix, without the terminator.
    static constexpr char kNext[] = "\ndata: ";
    constexpr Py_ssize_t kNextLen = sizeof kNext - 1;
    const Char* p = static_cast<const Char*>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t size = 0;
    // The first pass sizes the output: each break counts as kNextLen characters and every other
    // character as one. For a, LF, b that is 1 + 7 + 1 = 9, and the result reads a, LF, "data: b".
    for (Py_ssize_t i = 0; i < n;) {
        Py_ssize_t b = sse::line_break_at(p, n, i);
        size += b ? kNextLen : 1;
        i += b ? b : 1;
    }
    // Passing the input's maximum character keeps the output in the same kind, because the
    // inserted characters are ASCII, so writing Char values into it is valid.
    PyObject* out = PyUnicode_New(size, PyUnicode_MAX_CHAR_VALUE(text));
    if (!out) return nullptr;
    Char* q = static_cast<Char*>(PyUnicode_DATA(out));
    for (Py_ssize_t i = 0; i < n;) {
        // line_break_at gives the length of the break at i, or 0 when there is none. The whole
        // break is consumed and replaced by a single LF plus prefix.
        if (Py_ssize_t b = sse::line_break_at(p, n, i)) {
            for (Py_ssize_t k = 0; k < kNextLen; ++k) *q++ = static_cast<Char>(kNext[k]);
            i += b;
        } else {
            *q++ = p[i++];
        }
    }
    return out;
}

// Picks the element type from the string's kind. It is marked cold because framed() calls it only
// after finding a break.
[[gnu::cold, gnu::noinline]] PyObject* continue_lines(PyObject* text) {
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return continue_lines_of<Py_UCS1>(text);
        case PyUnicode_2BYTE_KIND:
            return continue_lines_of<Py_UCS2>(text);
        default:
            return continue_lines_of<Py_UCS4>(text);
    }
}

// Scans for LF or CR in 2-byte and 4-byte strings; framed() uses memchr for the 1-byte kind
// instead.
template <class Char>
bool has_line_break(const void* data, Py_ssize_t n) {
    const Char* p = static_cast<const Char*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (p[i] == '\n' || p[i] == '\r') return true;
    }
    return false;
}

// `text` stolen.
PyObject* framed(PyObject* text) {
    // A null input passes through, so the result of a failed call such as PyUnicode_DecodeUTF8 can
    // be handed in directly and its error is kept.
    if (!text) return nullptr;
    Ref owned = Ref::steal(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    bool breaks;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            breaks = memchr(data, '\n', n) || memchr(data, '\r', n);
            break;
        case PyUnicode_2BYTE_KIND:
            breaks = has_line_break<Py_UCS2>(data, n);
            break;
        default:
            breaks = has_line_break<Py_UCS4>(data, n);
            break;
    }
    // Text without any LF or CR is returned as is. Otherwise continue_lines builds a new string,
    // and `owned` drops the input on return.
    return breaks ? continue_lines(text) : owned.release();
}

// A text event must still hold a str here, because the data setter accepts any object after
// construction. Other events serialize data with json_dumps, whose result may be bytes (decoded as
// strict UTF-8) or str.
PyObject* write_data_body(PyObject* op) {
    PyObject* data = capi::or_none(as_event(op)->data);
    if (PyObject_TypeCheck(op, &TextServerSentEventType)) {
        if (!PyUnicode_Check(data)) return capi::expected_type("str", data);
        return framed(Py_NewRef(data));
    }
    Ref json = Ref::steal(json_dumps(data));
    if (!json) return nullptr;
    if (PyBytes_Check(json.get())) {
        return framed(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(json.get()),
                                           PyBytes_GET_SIZE(json.get()), "strict"));
    }
    if (PyUnicode_Check(json.get())) return framed(json.release());
    // Any other result from the dumps function is refused through capi::expected_type.
    return capi::expected_type("str or bytes from the JSON dumps function", json.get());
}

PyObject* write_data_method(PyObject* op, PyObject*) {
    return write_data_body(op);
}

PyMethodDef event_methods[] = {
    {"write_data", write_data_method, METH_NOARGS,
     PyDoc_STR("write_data($self, /)\n--\n\nThe text written after \"data: \": JSON of `data` "
               "(the text itself for TextServerSentEvent), each line break followed by "
               "\"data: \".")},
    {nullptr},
};

// Dispatch state for write_data overrides. init_event_dispatch sets it up, and event_write_data
// uses it for types other than the two built-in ones.
capi::OverrideSlot write_data_slot;

// HAVE_GC is needed because data can be any object and so can form a reference cycle; BASETYPE
// lets Python code subclass both types.
constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

}  // namespace

// Native entry for write_data. The two exact built-in types call write_data_body directly, while a
// subclass goes through write_data_slot with write_data_body as the fallback.
PyObject* event_write_data(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (t == &ServerSentEventType || t == &TextServerSentEventType) [[likely]] {
        return write_data_body(self);
    }
    return write_data_slot.dispatch(&ServerSentEventType, self, {}, nullptr, nullptr,
                                    [&] { return write_data_body(self); });
}

// Binds write_data_slot to the "write_data" name on ServerSentEventType; the subclass path of
// event_write_data relies on this having run.
int init_event_dispatch() {
    return write_data_slot.init(&ServerSentEventType, "write_data");
}

// clang-format off
PyTypeObject ServerSentEventType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.contents.ServerSentEvent",
    .tp_basicsize = sizeof(ServerSentEvent),
    .tp_dealloc = event_dealloc,
    .tp_repr = event_repr,
    .tp_flags = kFlags,
    .tp_doc = PyDoc_STR("ServerSentEvent(data, event=None, id=None, retry=-1, comment=None)\n--\n\n"
                        "One event of a text/event-stream; `data` is sent as JSON."),
    .tp_traverse = event_traverse,
    .tp_clear = event_clear,
    .tp_methods = event_methods,
    .tp_getset = event_getset,
    .tp_init = event_init,
    .tp_new = event_new,
    .tp_vectorcall = event_vectorcall,
};
// clang-format on

// clang-format off
PyTypeObject TextServerSentEventType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.contents.TextServerSentEvent",
    .tp_basicsize = sizeof(ServerSentEvent),
    .tp_dealloc = event_dealloc,
    .tp_flags = kFlags,
    .tp_doc = PyDoc_STR("TextServerSentEvent(data, event=None, id=None, retry=-1, comment=None)"
                        "\n--\n\nOne event of a text/event-stream whose `data` is sent as text."),
    .tp_traverse = event_traverse,
    .tp_clear = event_clear,
    .tp_base = &ServerSentEventType,
    .tp_init = text_event_init,
    .tp_new = event_new,
    .tp_vectorcall = text_event_vectorcall,
};
// clang-format on

}  // namespace tidewell::contents
