// tidewell._contents: wiring only. The types live in content.cpp and sse.cpp, the
// awaitables in ready.cpp, the form parser in forms.cpp; tidewell.contents re-exports
// them beside its Python subclasses.
#include "contents_internal.h"

namespace tidewell::contents {

Strings S;
Globals G;

namespace {

// Adapts the shared parser to a METH_O function: the module argument is ignored and `text` is
// passed through, so None gives an empty dict and a non-str raises TypeError.
PyObject* parse_form_method(PyObject*, PyObject* text) {
    return parse_www_form_urlencoded(text);
}

// `scan_delimiter` has the fastcall signature, so it is cast through a generic function pointer to
// fit PyCFunction; METH_FASTCALL tells the interpreter how to call it.
PyMethodDef module_methods[] = {
    {"parse_www_form_urlencoded", parse_form_method, METH_O,
     PyDoc_STR("parse_www_form_urlencoded(text, /)\n--\n\n"
               "An application/x-www-form-urlencoded text to a dict: str for a name given "
               "once, list of str for a name repeated; blank values kept.")},
    {"_scan_delimiter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_delimiter)),
     METH_FASTCALL,
     PyDoc_STR("_scan_delimiter(buf, delimiter, start, /)\n--\n\n"
               "tidewell.multipart's search: the index of the next delimiter in buf[start:], "
               "or -1 - k when there is none and buf[k:] may begin one.")},
    {nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell._contents",
    .m_doc = PyDoc_STR("Native body and event types; use them through tidewell.contents."),
    .m_size = -1,  // static state, see contents_internal.h
    .m_methods = module_methods,
};

const ContentMethods content_table = {
    .dispose = content_dispose,
};

const ServerSentEventMethods event_table = {
    .write_data = event_write_data,
};

const ContentsFunctions function_table = {
    .parse_www_form_urlencoded = parse_www_form_urlencoded,
};

// The table other extensions import through the capsule: `abi_version` and `size` let an importer
// check what it received before using the type pointers and the three method tables.
const TidewellContentsCAPI capi_table = {
    .abi_version = TIDEWELL_CONTENTS_ABI,
    .size = sizeof(TidewellContentsCAPI),
    .ContentType = &ContentType,
    .TextContentType = &TextContentType,
    .HTMLContentType = &HTMLContentType,
    .JSONContentType = &JSONContentType,
    .ServerSentEventType = &ServerSentEventType,
    .TextServerSentEventType = &TextServerSentEventType,
    .content = &content_table,
    .server_sent_event = &event_table,
    .functions = &function_table,
};

// Strings come first, then the JSON settings import. The four constants are all created before one
// combined null check, so any failed allocation fails module init.
int init_globals() {
    if (S.init() < 0) return -1;
    Ref settings = Ref::steal(PyImport_ImportModule("tidewell.settings.json"));
    if (!settings) return -1;
    G.json_settings = PyObject_GetAttrString(settings.get(), "json_settings");
    if (!G.json_settings) return -1;
    G.text_plain = PyBytes_FromString("text/plain; charset=utf-8");
    G.text_html = PyBytes_FromString("text/html; charset=utf-8");
    G.application_json = PyBytes_FromString("application/json");
    // A Ready with no value, so awaiting it raises StopAsyncIteration; every exhausted body stream
    // returns this one object.
    G.stop_ready = new_stop_ready();
    if (!G.text_plain || !G.text_html || !G.application_json || !G.stop_ready) return -1;
    return 0;
}

struct PublicType {
    PyTypeObject* type;
    const char* name;
};

}  // namespace

}  // namespace tidewell::contents

PyMODINIT_FUNC PyInit__contents() {
    using namespace tidewell::contents;
    // These types are readied but never added to the module: Python code reaches them only through
    // new_ready and new_body_stream.
    static PyTypeObject* const internal[] = {&ReadyType, &BodyStreamType};
    static const PublicType public_types[] = {
        {&ContentType, "Content"},
        {&TextContentType, "TextContent"},
        {&HTMLContentType, "HTMLContent"},
        {&JSONContentType, "JSONContent"},
        {&ServerSentEventType, "ServerSentEvent"},
        {&TextServerSentEventType, "TextServerSentEvent"},
    };
    // Every type must be ready before init_globals, because new_stop_ready allocates a ReadyType
    // instance, and before the dispatch setup, which expects ready types.
    for (PyTypeObject* t : internal) {
        if (PyType_Ready(t) < 0) return nullptr;
    }
    for (const PublicType& p : public_types) {
        if (PyType_Ready(p.type) < 0) return nullptr;
    }
    if (init_globals() < 0 || init_content_dispatch() < 0 || init_event_dispatch() < 0) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    for (const PublicType& p : public_types) {
        // Adds a new reference to each static type under its public name.
        if (PyModule_AddObjectRef(module.get(), p.name, reinterpret_cast<PyObject*>(p.type)) < 0) {
            return nullptr;
        }
    }
    // The capsule is published last, after every type, global and dispatch table is set up.
    if (tidewell::capi::publish_capsule(module.get(), &capi_table, TIDEWELL_CONTENTS_CAPSULE) < 0) {
        return nullptr;
    }
    return module.release();
}
