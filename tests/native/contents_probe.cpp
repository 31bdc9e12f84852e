// A test-only extension that reaches tidewell._contents through its capsule, the way
// messages, keel and scribe do, and exposes each table entry to the tests.
#include "capi/capi.h"
#include "tidewell/contents.h"

// Filled by PyInit__contents_probe before the module object is created, so every function below
// runs only with a table in place.
static const TidewellContentsCAPI* api = nullptr;

// The entry returns a status: a negative value means an exception is set and becomes null here,
// anything else becomes None.
static PyObject* dispose(PyObject*, PyObject* content) {
    if (api->content->dispose(content) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Each wrapper like this passes its argument to one table entry unchanged and returns whatever
// that entry returns, null and its exception included.
static PyObject* write_data(PyObject*, PyObject* event) {
    return api->server_sent_event->write_data(event);
}

static PyObject* parse_form(PyObject*, PyObject* text) {
    return api->functions->parse_www_form_urlencoded(text);
}

// The fields as another module reads them: straight from the struct.
static PyObject* content_fields(PyObject*, PyObject* o) {
    // The check uses the type taken from the table, so subclasses pass too; only after it does the
    // cast below read the struct layout directly.
    if (!PyObject_TypeCheck(o, api->ContentType)) {
        PyErr_SetString(PyExc_TypeError, "not a Content");
        return nullptr;
    }
    auto* c = reinterpret_cast<Content*>(o);
    // "L" needs a long long, hence the widening of length; the tuple holds the field objects
    // themselves, so the tests can compare them by identity.
    return Py_BuildValue("(OOL)", c->type, c->body, static_cast<long long>(c->length));
}

static PyObject* event_fields(PyObject*, PyObject* o) {
    if (!PyObject_TypeCheck(o, api->ServerSentEventType)) {
        PyErr_SetString(PyExc_TypeError, "not a ServerSentEvent");
        return nullptr;
    }
    auto* e = reinterpret_cast<ServerSentEvent*>(o);
    // Order of the tuple: data, event, id, retry (widened for "L"), comment.
    return Py_BuildValue("(OOOLO)", e->data, e->event, e->id, static_cast<long long>(e->retry),
                         e->comment);
}

static PyObject* types(PyObject*, PyObject*) {
    // The six types in the order the tests unpack them, each as a new reference inside the tuple.
    return Py_BuildValue("(OOOOOO)", api->ContentType, api->TextContentType, api->HTMLContentType,
                         api->JSONContentType, api->ServerSentEventType,
                         api->TextServerSentEventType);
}

static PyMethodDef probe_methods[] = {
    {"dispose", dispose, METH_O, nullptr},
    {"write_data", write_data, METH_O, nullptr},
    {"parse_form", parse_form, METH_O, nullptr},
    {"content_fields", content_fields, METH_O, nullptr},
    {"event_fields", event_fields, METH_O, nullptr},
    {"types", types, METH_NOARGS, nullptr},
    {nullptr},
};

// With m_size -1 the module keeps no per-module state; the table pointer above is shared by the
// whole process.
static PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_contents_probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

PyMODINIT_FUNC PyInit__contents_probe(void) {
    api = tidewell::capi::import_table<TidewellContentsCAPI>(TIDEWELL_CONTENTS_CAPSULE,
                                                             TIDEWELL_CONTENTS_ABI);
    // When the capsule cannot be imported or its ABI does not match, no module is created, so no
    // function here ever sees a null table.
    if (!api) return nullptr;
    return PyModule_Create(&probe_module);
}
