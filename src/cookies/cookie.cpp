// The Cookie type and CookieSameSiteMode. Every Python-visible setter checks its value,
// so a Cookie always holds a valid name and attribute texts that are safe to write.
#include "cookies_internal.h"

namespace tidewell::cookies {

// The CookieSameSiteMode class, set by make_same_site_enum and held for the life of the process.
PyObject* SameSiteMode = nullptr;

namespace {

// The four CookieSameSiteMode members, by value.
PyObject* same_site_members[4];

// ---------------------------------------------------------------------------------------
// Field conversions shared by the constructor and the setters. Each returns false with an
// exception set when the value is refused.

bool set_name(Cookie* self, PyObject* value) {
    // The type check runs before check_name, and the field is assigned only after both pass, so a
    // refused name leaves the previous one in place.
    if (!PyUnicode_Check(value)) {
        capi::argument_type("name", "str", value);
        return false;
    }
    if (!check_name(value)) return false;
    capi::assign(self->_name, value);
    return true;
}

// Same order as set_name, with check_value applying the value rules from text.cpp.
bool set_value(Cookie* self, PyObject* value) {
    if (!PyUnicode_Check(value)) {
        capi::argument_type("value", "str", value);
        return false;
    }
    if (!check_value(value)) return false;
    capi::assign(self->_value, value);
    return true;
}

// Accepts only None or a datetime as judged by is_datetime; naive datetimes are accepted and later
// written as UTC.
bool set_expires(Cookie* self, PyObject* value) {
    if (value != Py_None && !is_datetime(value)) {
        capi::argument_type("expires", "datetime or None", value);
        return false;
    }
    capi::assign(self->expires, value);
    return true;
}

// check_attribute accepts str or None and refuses control characters and ";", so domain and path
// can also be reset to None.
bool set_text_attribute(PyObject*& field, PyObject* value, const char* what) {
    if (!check_attribute(value, what)) return false;
    capi::assign(field, value);
    return true;
}

// Takes the truth value of any object, so http_only=1 or a non-empty list counts as True; a result
// of -1 from PyObject_IsTrue means __bool__ raised.
bool set_flag(int& field, PyObject* value) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    field = truth;
    return true;
}

bool set_max_age(Cookie* self, PyObject* value) {
    if (!PyLong_Check(value)) {
        capi::argument_type("max_age", "int", value);
        return false;
    }
    // A -1 with no error set is a valid max_age that means not set; a value beyond long long
    // raises OverflowError.
    long long seconds = PyLong_AsLongLong(value);
    if (seconds == -1 && PyErr_Occurred()) return false;
    self->max_age = seconds;
    return true;
}

bool set_same_site(Cookie* self, PyObject* value) {
    if (!PyLong_Check(value)) {  // IntEnum members are ints
        capi::argument_type("same_site", "CookieSameSiteMode", value);
        return false;
    }
    // Any int from 0 to 3 is accepted, not only enum members. For example, same_site=2 stores 2,
    // and the getter returns same_site_members[2], STRICT. 4 or -1 raise ValueError, and a huge
    // int fails in PyLong_AsLong with OverflowError.
    long mode = PyLong_AsLong(value);
    if (mode == -1 && PyErr_Occurred()) return false;
    if (mode < 0 || mode > 3) {
        PyErr_Format(PyExc_ValueError, "%ld is not a valid CookieSameSiteMode (0 to 3)", mode);
        return false;
    }
    self->same_site = static_cast<int>(mode);
    return true;
}

// ---------------------------------------------------------------------------------------
// Construction.

PyObject* alloc_cookie(PyTypeObject* type) {
    // tp_alloc zero-fills the instance, so http_only, secure and same_site start at 0, meaning
    // False, False and UNDEFINED. name and value each take their own reference to S.empty, and
    // max_age -1 means unset.
    auto* self = reinterpret_cast<Cookie*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->_name = Py_NewRef(S.empty);
    self->_value = Py_NewRef(S.empty);
    self->expires = self->domain = self->path = Py_None;  // immortal: no reference to take
    self->max_age = -1;
    return reinterpret_cast<PyObject*>(self);
}

// The parameter order fixes the slots init_fields reads, from a[0] name through a[8] same_site.
const capi::Signature<9> cookie_sig{
    "Cookie",
    {"name", "value", "expires", "domain", "path", "http_only", "secure", "max_age", "same_site"},
    2};

// name and value are set unconditionally; any later slot that is null was omitted and keeps its
// current value. The chain stops at the first refused argument, and fields set before it stay set.
int init_fields(PyObject* op, PyObject* (&a)[9]) {
    Cookie* self = as_cookie(op);
    bool ok = set_name(self, a[0]) && set_value(self, a[1]) && (!a[2] || set_expires(self, a[2])) &&
              (!a[3] || set_text_attribute(self->domain, a[3], "domain")) &&
              (!a[4] || set_text_attribute(self->path, a[4], "path")) &&
              (!a[5] || set_flag(self->http_only, a[5])) &&
              (!a[6] || set_flag(self->secure, a[6])) && (!a[7] || set_max_age(self, a[7])) &&
              (!a[8] || set_same_site(self, a[8]));
    return ok ? 0 : -1;
}

// Fast construction: it parses the vector arguments and fills a fresh object without going through
// tp_new or tp_init. On failure, `self` releases the partly filled cookie.
PyObject* cookie_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    PyObject* a[9];
    if (!cookie_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    Ref self = Ref::steal(alloc_cookie(reinterpret_cast<PyTypeObject*>(type)));
    if (!self || init_fields(self.get(), a) < 0) return nullptr;
    return self.release();
}

// Subclasses are created through tp_new (defaults) and tp_init (the arguments), so a
// subclass may define its own __init__ signature.
PyObject* cookie_new(PyTypeObject* type, PyObject*, PyObject*) {
    return alloc_cookie(type);
}

// This runs on an existing object, so calling __init__ again changes only the fields it is given
// and leaves the rest as they were.
int cookie_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[9];
    if (!capi::parse_tuple_dict(cookie_sig, args, kwargs, a)) return -1;
    return init_fields(self, a);
}

int cookie_traverse(PyObject* op, visitproc visit, void* arg) {
    // Only `expires` can lead back here (through a tzinfo); the type is static.
    Py_VISIT(as_cookie(op)->expires);
    return 0;
}

// expires is replaced by None before the old reference is dropped, so code run by that release
// never sees a freed pointer. The other fields hold str or None and are left for dealloc.
int cookie_clear(PyObject* op) {
    Cookie* self = as_cookie(op);
    PyObject* old = self->expires;
    self->expires = Py_None;
    Py_XDECREF(old);
    return 0;
}

// Untracks before releasing; Py_XDECREF tolerates any field left null.
void cookie_dealloc(PyObject* op) {
    Cookie* self = as_cookie(op);
    PyObject_GC_UnTrack(op);
    Py_XDECREF(self->_name);
    Py_XDECREF(self->_value);
    Py_XDECREF(self->expires);
    Py_XDECREF(self->domain);
    Py_XDECREF(self->path);
    PyTypeObject* type = Py_TYPE(op);
    type->tp_free(op);
}

// ---------------------------------------------------------------------------------------
// clone(): a copy of every field (and of the instance dict of a subclass).

capi::OverrideSlot clone_slot;

// Allocates with the instance's own type through tp_alloc, so neither tp_new nor a subclass
// __init__ runs, and the copy shares the original's field objects.
PyObject* clone_body(PyObject* op) {
    Cookie* self = as_cookie(op);
    PyTypeObject* type = Py_TYPE(op);
    auto* copy = reinterpret_cast<Cookie*>(type->tp_alloc(type, 0));
    if (!copy) return nullptr;
    copy->_name = Py_NewRef(self->_name);
    copy->_value = Py_NewRef(self->_value);
    copy->expires = Py_NewRef(self->expires);
    copy->domain = Py_NewRef(self->domain);
    copy->path = Py_NewRef(self->path);
    copy->http_only = self->http_only;
    copy->secure = self->secure;
    copy->max_age = self->max_age;
    copy->same_site = self->same_site;
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(copy));
    // Only a subclass can carry an instance dict, in either dict layout. Its entries are copied
    // into the new object's dict by a shallow update.
    if (type != &CookieType &&
        (type->tp_dictoffset || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT))) {
        Ref source = Ref::steal(PyObject_GetAttr(op, S.dict));
        Ref target = Ref::steal(PyObject_GetAttr(result.get(), S.dict));
        if (!source || !target || PyDict_Update(target.get(), source.get()) < 0) return nullptr;
    }
    return result.release();
}

// Native entry listed in cookie_native_methods. It goes through clone_slot with clone_body as the
// fallback, while the Python clone() below calls clone_body directly.
PyObject* native_clone(PyObject* self) {
    return clone_slot.dispatch_instance(&CookieType, self, {}, "a Cookie",
                                        [&] { return clone_body(self); });
}

// Refuses any positional or keyword argument before copying.
PyObject* py_clone(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!capi::no_arguments("Cookie.clone", nargs, kwnames)) return nullptr;
    return clone_body(self);
}

// Pickling and copy.copy: the constructor arguments, and a subclass's instance dict.
PyObject* py_reduce(PyObject* op, PyObject*) {
    Cookie* c = as_cookie(op);
    // The arguments follow constructor order, with the flags as bools and same_site as the enum
    // member, so unpickling passes the same checks as the constructor. The & 3 keeps the index
    // within the four members.
    Ref args = Ref::steal(
        Py_BuildValue("(OOOOOOOLO)", c->_name, c->_value, c->expires, c->domain, c->path,
                      c->http_only ? Py_True : Py_False, c->secure ? Py_True : Py_False,
                      static_cast<long long>(c->max_age), same_site_members[c->same_site & 3]));
    if (!args) return nullptr;
    // state stays None unless a subclass instance has a non-empty dict, which pickle then restores
    // onto the rebuilt object. Py_TYPE(op) is the callable, so a subclass is rebuilt through its
    // own type, and its __init__ must take these nine positional arguments.
    PyObject* state = Py_None;
    Ref dict;
    if (!Py_IS_TYPE(op, &CookieType)) {
        dict = Ref::steal(PyObject_GetAttr(op, S.dict));
        if (!dict)
            PyErr_Clear();  // a subclass with __slots__ only has no dict
        else if (PyDict_GET_SIZE(dict.get()) > 0)
            state = dict.get();
    }
    return Py_BuildValue("(OOO)", Py_TYPE(op), args.get(), state);
}

// ---------------------------------------------------------------------------------------
// Comparison and repr.

PyObject* cookie_richcompare(PyObject* a, PyObject* b, int op) {
    // Only == and != are defined, and only against Cookie instances, subclasses included. The
    // types themselves are not compared, so a subclass instance with equal fields equals a plain
    // Cookie.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &CookieType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    Cookie* x = as_cookie(a);
    Cookie* y = as_cookie(b);
    // The integer fields are compared first, and the object comparisons below run only while
    // everything so far matches; an error raised by one of them propagates.
    bool equal = x->http_only == y->http_only && x->secure == y->secure &&
                 x->max_age == y->max_age && x->same_site == y->same_site;
    PyObject* pairs[5][2] = {{x->_name, y->_name},
                             {x->_value, y->_value},
                             {x->expires, y->expires},
                             {x->domain, y->domain},
                             {x->path, y->path}};
    for (auto& pair : pairs) {
        if (!equal) break;
        int same = PyObject_RichCompareBool(pair[0], pair[1], Py_EQ);
        if (same < 0) return nullptr;
        equal = same;
    }
    // equal == (op == Py_EQ) covers both operators: equal fields give True for == and False for
    // !=.
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

PyObject* cookie_repr(PyObject* op) {
    Cookie* self = as_cookie(op);
    // PyType_GetName gives the subclass's own name, so a subclass's repr shows that name.
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(op)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat(
        "%U(%R, %R, expires=%R, domain=%R, path=%R, http_only=%s, "
        "secure=%s, max_age=%lld, same_site=%R)",
        name.get(), self->_name, self->_value, self->expires, self->domain, self->path,
        self->http_only ? "True" : "False", self->secure ? "True" : "False",
        static_cast<long long>(self->max_age), same_site_members[self->same_site & 3]);
}

// ---------------------------------------------------------------------------------------
// Attributes.

enum FieldId { kName, kValue, kExpires, kDomain, kPath, kHttpOnly, kSecure, kMaxAge, kSameSite };

// The closure carries a FieldId, so one getter serves every attribute, with name and _name both
// mapping to kName.
PyObject* get_field(PyObject* op, void* closure) {
    Cookie* self = as_cookie(op);
    switch (static_cast<FieldId>(reinterpret_cast<intptr_t>(closure))) {
        case kName:
            return Py_NewRef(self->_name);
        case kValue:
            return Py_NewRef(self->_value);
        case kExpires:
            return Py_NewRef(self->expires);
        case kDomain:
            return Py_NewRef(self->domain);
        case kPath:
            return Py_NewRef(self->path);
        case kHttpOnly:
            return PyBool_FromLong(self->http_only);
        case kSecure:
            return PyBool_FromLong(self->secure);
        case kMaxAge:
            return PyLong_FromLongLong(self->max_age);
        case kSameSite:
            return Py_NewRef(same_site_members[self->same_site & 3]);
    }
    // Reached only for a closure outside FieldId, which the table below never passes.
    Py_RETURN_NONE;
}

int set_field(PyObject* op, PyObject* value, void* closure) {
    Cookie* self = as_cookie(op);
    auto id = static_cast<FieldId>(reinterpret_cast<intptr_t>(closure));
    // A null value means del. Every attribute refuses it, so this path never leaves a Cookie
    // holding a null field.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cookie attributes cannot be deleted");
        return -1;
    }
    bool ok = false;
    switch (id) {
        case kName:
            ok = set_name(self, value);
            break;
        case kValue:
            ok = set_value(self, value);
            break;
        case kExpires:
            ok = set_expires(self, value);
            break;
        case kDomain:
            ok = set_text_attribute(self->domain, value, "domain");
            break;
        case kPath:
            ok = set_text_attribute(self->path, value, "path");
            break;
        case kHttpOnly:
            ok = set_flag(self->http_only, value);
            break;
        case kSecure:
            ok = set_flag(self->secure, value);
            break;
        case kMaxAge:
            ok = set_max_age(self, value);
            break;
        case kSameSite:
            ok = set_same_site(self, value);
            break;
    }
    return ok ? 0 : -1;
}

#define FIELD(py_name, id, doc) \
    {py_name, get_field, set_field, PyDoc_STR(doc), reinterpret_cast<void*>(id)}

// _name and _value go through the same checks as name and value, so the underscore names give no
// unchecked way to set them.
PyGetSetDef cookie_getset[] = {
    FIELD("_name", kName, "The cookie name (str)."),
    FIELD("name", kName, "The cookie name (str); refused when it is not an RFC 6265 token."),
    FIELD("_value", kValue, "The cookie value (str)."),
    FIELD("value", kValue, "The cookie value (str), percent-encoded when written."),
    FIELD("expires", kExpires, "Expiry time (datetime; naive means UTC) or None."),
    FIELD("domain", kDomain, "Domain attribute (str) or None."),
    FIELD("path", kPath, "Path attribute (str) or None."),
    FIELD("http_only", kHttpOnly, "True to add HttpOnly."),
    FIELD("secure", kSecure, "True to add Secure."),
    FIELD("max_age", kMaxAge, "Max-Age in seconds; negative when not set."),
    FIELD("same_site", kSameSite, "The SameSite mode (CookieSameSiteMode)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// py_clone has the fastcall-with-keywords signature rather than PyCFunction's, so its pointer is
// cast; the flags tell the interpreter how to call it.
PyMethodDef cookie_methods[] = {
    {"clone", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_clone)),
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR("clone($self, /)\n--\n\nA copy of this cookie.")},
    {"__reduce__", py_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Builds CookieSameSiteMode from (name, value) pairs with the enum module's functional API. The
// module keyword sets tidewell.cookies as the class's module, which pickling uses to find the
// class. Each member is then looked up by calling the class with its value and kept in
// same_site_members by index.
int make_same_site_enum(PyObject* module) {
    Ref enum_module = Ref::steal(PyImport_ImportModule("enum"));
    if (!enum_module) return -1;
    Ref int_enum = Ref::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum"));
    Ref members = Ref::steal(
        Py_BuildValue("[(si)(si)(si)(si)]", "UNDEFINED", 0, "LAX", 1, "STRICT", 2, "NONE", 3));
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "module", "tidewell.cookies"));
    Ref args_tuple = Ref::steal(Py_BuildValue("(sO)", "CookieSameSiteMode", members.get()));
    // Errors from the four calls above are checked together, and Ref releases whichever objects
    // were created.
    if (!int_enum || !members || !kwargs || !args_tuple) return -1;
    Ref cls = Ref::steal(PyObject_Call(int_enum.get(), args_tuple.get(), kwargs.get()));
    if (!cls) return -1;
    for (int value = 0; value < 4; ++value) {
        Ref v = Ref::steal(PyLong_FromLong(value));
        if (!v) return -1;
        same_site_members[value] = PyObject_CallOneArg(cls.get(), v.get());  // kept for life
        if (!same_site_members[value]) return -1;
    }
    // SameSiteMode keeps its own reference, and PyModule_AddObjectRef adds another for the module
    // attribute.
    SameSiteMode = Py_NewRef(cls.get());
    return PyModule_AddObjectRef(module, "CookieSameSiteMode", cls.get());
}

}  // namespace

// Skips all checks, so callers must pass a name and a value that check_name and check_value would
// accept. The other fields keep alloc_cookie's defaults.
PyObject* new_cookie(PyObject* name, PyObject* value) {
    PyObject* self = alloc_cookie(&CookieType);
    if (!self) return nullptr;
    capi::assign(as_cookie(self)->_name, name);
    capi::assign(as_cookie(self)->_value, value);
    return self;
}

// CookieType is readied before clone_slot is bound to its "clone" name. The enum members are
// created before the type is exposed, since the same_site getter and repr index same_site_members.
int init_cookie_type(PyObject* module) {
    if (PyType_Ready(&CookieType) < 0) return -1;
    if (clone_slot.init(&CookieType, "clone") < 0) return -1;
    if (make_same_site_enum(module) < 0) return -1;
    return PyModule_AddObjectRef(module, "Cookie", reinterpret_cast<PyObject*>(&CookieType));
}

// The table of native entry points for C callers, holding native_clone.
const CookieMethods cookie_native_methods = {native_clone};

// clang-format off
PyTypeObject CookieType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.cookies.Cookie",
    .tp_basicsize = sizeof(Cookie),
    .tp_dealloc = cookie_dealloc,
    .tp_repr = cookie_repr,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        PyDoc_STR("Cookie(name, value, expires=None, domain=None, path=None, http_only=False, "
                  "secure=False, max_age=-1, same_site=CookieSameSiteMode.UNDEFINED)\n--\n\n"
                  "A cookie to send in a set-cookie header. The name must be an RFC 6265 token."),
    .tp_traverse = cookie_traverse,
    .tp_clear = cookie_clear,
    .tp_richcompare = cookie_richcompare,
    .tp_methods = cookie_methods,
    .tp_getset = cookie_getset,
    .tp_init = cookie_init,
    .tp_new = cookie_new,
    .tp_vectorcall = cookie_vectorcall,
};
// clang-format on

}  // namespace tidewell::cookies
