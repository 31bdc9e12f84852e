// The shared interpreter objects behind the byte lookups of names.h.
//
// Static, process-wide state: the objects are made once, by the first module init that
// calls tidewell_core_init(), and are never freed (the modules hand out borrowed
// references to them for the life of the process).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

#include "names.h"
#include "tidewell/core.h"

namespace {

using tidewell::core::kContentTypeNames;
using tidewell::core::kHeaderNames;
using tidewell::core::kMethodNames;

// All null until tidewell_core_init() succeeds, so an early lookup is a clean miss.
std::array<PyObject*, kHeaderNames.size()> header_objects{};
std::array<PyObject*, kMethodNames.size()> method_objects{};
std::array<PyObject*, kContentTypeNames.size()> content_type_objects{};

template <size_t N>
void clear(std::array<PyObject*, N>& objects) {
    for (PyObject*& o : objects) Py_CLEAR(o);
}

template <size_t N>
bool make_bytes(std::array<PyObject*, N>& objects, const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
        objects[i] = PyBytes_FromStringAndSize(names[i].data(), Py_ssize_t(names[i].size()));
        if (!objects[i]) return false;
    }
    return true;
}

// The interpreter's interned strings, so a method compares by identity with the "GET"
// literal of any Python code as well as with these.
template <size_t N>
bool make_interned_str(std::array<PyObject*, N>& objects,
                       const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
        PyObject* s = PyUnicode_FromStringAndSize(names[i].data(), Py_ssize_t(names[i].size()));
        if (!s) return false;
        PyUnicode_InternInPlace(&s);
        objects[i] = s;
    }
    return true;
}

bool ready = false;

}  // namespace

extern "C" int tidewell_core_init(void) {
    if (ready) return 0;
    if (!make_bytes(header_objects, kHeaderNames) ||
        !make_interned_str(method_objects, kMethodNames) ||
        !make_bytes(content_type_objects, kContentTypeNames)) {
        clear(header_objects);
        clear(method_objects);
        clear(content_type_objects);
        return -1;
    }
    ready = true;
    return 0;
}

extern "C" PyObject* get_interned_header_name_bytes(const char* data, size_t len) {
    const int i = tidewell::core::header_name_index(data, len);
    return i < 0 ? nullptr : header_objects[size_t(i)];
}

extern "C" PyObject* get_interned_method_str(const char* data, size_t len) {
    const int i = tidewell::core::method_index(data, len);
    return i < 0 ? nullptr : method_objects[size_t(i)];
}

extern "C" PyObject* get_interned_content_type_bytes(const char* data, size_t len) {
    const int i = tidewell::core::content_type_index(data, len);
    return i < 0 ? nullptr : content_type_objects[size_t(i)];
}
