// Message: the raw header list and every operation on it, the content and its type, and
// the native method table that Request and Response extend.
#include <cstring>
#include <utility>

#include "messages_internal.h"

namespace tidewell::messages {

// --- fields ------------------------------------------------------------------------------

int content_truth(PyObject* content) {
    // None is the one value known to be false without asking. Content objects give their truth
    // through __bool__, which may run interpreter code; callers therefore hold the content in a
    // Ref before calling.
    if (content == Py_None) return 0;
    PyTypeObject* t = Py_TYPE(content);
    // An exact match of the Content type or one of the three native content types is treated as
    // true, with no __bool__ call. Subclasses and any other object take the general truth test
    // below, which returns -1 on error.
    if (t == G.content_type || t == G.native_content_types[0] || t == G.native_content_types[1] ||
        t == G.native_content_types[2]) [[likely]] {
        return 1;
    }
    return PyObject_IsTrue(content);
}

// The fields get None without taking a reference, as recycle_header_list in header_list.cpp does,
// since None is immortal. _weakreflist stays as tp_alloc left it, which is zero-filled, so it is
// null.
void message_init_fields(Message* m) {
    m->_raw_headers = Py_None;
    m->_headers = Py_None;
    m->content = Py_None;
    m->scope_protocol = Py_None;
    m->_form_data = Py_None;
    m->context = Py_None;
}

// Visits the six object fields that can hold containers. _weakreflist is not visited; it is
// cleared only in dealloc.
int message_traverse(PyObject* op, visitproc visit, void* arg) {
    Message* m = as_message(op);
    Py_VISIT(m->_raw_headers);
    Py_VISIT(m->_headers);
    Py_VISIT(m->content);
    Py_VISIT(m->scope_protocol);
    Py_VISIT(m->_form_data);
    Py_VISIT(m->context);
    return 0;
}

// Fields are emptied to None, never null, so code running during a collection still
// finds a valid message.
void message_clear_fields(Message* m) {
    set_field(m->_raw_headers, Py_None);
    set_field(m->_headers, Py_None);
    set_field(m->content, Py_None);
    set_field(m->scope_protocol, Py_None);
    set_field(m->_form_data, Py_None);
    set_field(m->context, Py_None);
}

// --- the raw header list -----------------------------------------------------------------

int ensure_raw_headers(PyObject* self) {
    // A raw list already present must be a list; any other object stored there fails with a type
    // error instead of being replaced. Returns 0 once the field holds a list, so every later call
    // takes this early return.
    Message* m = as_message(self);
    if (m->_raw_headers != Py_None) [[likely]] {
        if (PyList_Check(m->_raw_headers)) [[likely]]
            return 0;
        return capi::expected_type("list", m->_raw_headers);
    }
    // The scope of a request (or of any subclass that has one) may carry the headers.
    Ref scope;
    PyTypeObject* t = Py_TYPE(self);
    // An exact Request reads its scope field directly. An exact Response or Message has no scope
    // and goes straight to an empty list. Any other type, including a Request subclass, looks the
    // attribute up, and an absent `scope` leaves the Ref null.
    if (t == &RequestType) {
        scope = Ref::borrow(as_request(self)->scope);
    } else if (t != &ResponseType && t != &MessageType) {
        if (optional_attr(self, S.scope, scope) < 0) return -1;
    }
    Ref list;
    Ref headers;
    // For example, the scope {'headers': [(b'host', b'x')]} yields that list. PyDict_GetItemRef
    // returns 0 and leaves `found` null when the key is absent, so a scope without headers gives
    // an empty list.
    if (scope && PyDict_Check(scope.get())) {
        // An ASGI scope is a dict: its headers are an item, not an attribute.
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(scope.get(), S.headers, &found) < 0) return -1;
        headers = Ref::steal(found);
    } else if (scope && scope.get() != Py_None &&
               optional_attr(scope.get(), S.headers, headers) < 0) {
        return -1;
    }
    // `headers` may itself be None: extract_headers_from_scope turns that into an empty list.
    if (headers) {
        // A pooled request refills the tuples its last reset kept.
        PyObject* spare = nullptr;
        if (PyObject_TypeCheck(self, &RequestType)) {
            // The swap moves ownership out of the request and leaves the field null, so the spare
            // list is refilled at most once. extract_headers_from_scope steals it, even on
            // failure.
            std::swap(spare, as_request(self)->_spare_headers);
        }
        list = Ref::steal(extract_headers_from_scope(headers.get(), spare));
    } else {
        list = Ref::steal(PyList_New(0));
    }
    if (!list) return -1;
    // On failure the field stays None, so the next call tries the scope again.
    set_field(m->_raw_headers, list.get());
    return 0;
}

// The raw header list, held for a scan (a redefined __eq__ or __str__ of an odd name may
// replace the field while the scan runs).
static PyObject* held_list(PyObject* self, Ref& hold) {
    // The Ref keeps the scanned list alive even if interpreter code run during the scan stores
    // another list in _raw_headers.
    if (ensure_raw_headers(self) < 0) return nullptr;
    hold = Ref::borrow(as_message(self)->_raw_headers);
    return hold.get();
}

// Calls `visit(item, value)` for each element whose name matches, in list order, until
// it returns non-zero; returns that, 0 when the scan ended, -1 on error. `hold` keeps the
// list scanned. The size is read at each step: a name's __eq__ or __str__ may change it.
template <class Visit>
static int scan(PyObject* self, HeaderKey& key, Ref& hold, Visit&& visit) {
    // For example, with [(b'Host', b'a'), (b'Accept', b'b')] and the key 'host', only the first
    // element reaches `visit`. A visit returning 1 stops the scan at that element, and a visit
    // returning 0 moves on to the next.
    PyObject* list = held_list(self, hold);
    if (!list) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        int m = HeaderKey::kUndecided;
        if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) [[likely]] {
            // Bytes and ASCII names are compared without running any code, so the element
            // needs a reference of its own only once it matches.
            m = key.matches_fast(PyTuple_GET_ITEM(item, 0));
            // A definite non-match skips the element without touching its reference count. A
            // match, or an element that is not an exact 2-tuple, goes on to the slower path below.
            if (m == 0) continue;
        }
        Ref held = Ref::borrow(item);
        Ref pair;
        PyObject *name, *value;
        // unpack_pair also accepts elements that are not exact pairs; `pair` keeps whatever it
        // unpacked alive while `name` and `value` are in use.
        if (capi::unpack_pair(item, &name, &value, pair) < 0) return -1;
        // Undecided names, such as non-ASCII text or other objects, are compared through
        // HeaderKey::matches, which may run code and may fail.
        if (m == HeaderKey::kUndecided && (m = key.matches(name)) < 0) return -1;
        if (m) {
            int r = visit(held.get(), value);
            if (r) return r;
        }
    }
    return 0;
}

// The visit returns 1 to end the scan at the first match. header_value converts the value
// according to the key, as bytes for a bytes key and as str otherwise. A scan with no match
// returns None.
PyObject* first_header(PyObject* self, HeaderKey& key) {
    PyObject* found = nullptr;
    Ref list;
    int r = scan(self, key, list, [&](PyObject*, PyObject* value) {
        found = capi::header_value(value, key.bytes_key());
        return found ? 1 : -1;
    });
    if (r < 0) return nullptr;
    return found ? found : Py_NewRef(Py_None);
}

// Each match appends its converted value and returns 0 so the scan continues. A failed conversion
// or append stops it with -1, and the partly filled list is dropped.
PyObject* get_headers_body(PyObject* self, HeaderKey& key) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    Ref list;
    int r = scan(self, key, list, [&](PyObject*, PyObject* value) {
        Ref v = Ref::steal(capi::header_value(value, key.bytes_key()));
        return v && PyList_Append(out.get(), v.get()) == 0 ? 0 : -1;
    });
    return r < 0 ? nullptr : out.release();
}

// Appends the list's own tuples, not copies, so callers get the same objects the raw header list
// holds.
PyObject* get_headers_tuples_body(PyObject* self, HeaderKey& key) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    Ref list;
    int r = scan(self, key, list, [&](PyObject* item, PyObject*) {
        return PyList_Append(out.get(), item) == 0 ? 0 : -1;
    });
    return r < 0 ? nullptr : out.release();
}

// The visit returns 1, so the result is 1 at the first match, 0 when nothing matches, and -1 on
// error.
int has_header_body(PyObject* self, HeaderKey& key) {
    Ref list;
    return scan(self, key, list, [](PyObject*, PyObject*) { return 1; });
}

// Appends whatever headers of the same name exist. Exact bytes names are swapped for the interned
// shared object when one exists; other names and all values are stored as given, unchecked.
int add_header_body(PyObject* self, PyObject* key, PyObject* value) {
    if (ensure_raw_headers(self) < 0) return -1;
    Ref name =
        Ref::steal(PyBytes_CheckExact(key) ? intern_header_name_as_given(key) : Py_NewRef(key));
    Ref pair = Ref::steal(PyTuple_Pack(2, name.get(), value));
    if (!pair) return -1;
    return PyList_Append(as_message(self)->_raw_headers, pair.get());
}

// Collects every matching element first, then removes each with the list's own
// remove-by-equality, so a failing scan leaves the list unchanged.
static int remove_header_body(PyObject* self, HeaderKey& key) {
    // `found` is made only on the first match, so a message without the header allocates nothing.
    Ref found;
    Ref list;
    int r = scan(self, key, list, [&](PyObject* item, PyObject*) {
        if (!found && !(found = Ref::steal(PyList_New(0)))) return -1;
        return PyList_Append(found.get(), item) == 0 ? 0 : -1;
    });
    if (r < 0) return -1;
    if (!found) return 0;
    // The list scanned, even when a name's __eq__ replaced the message's list meanwhile.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        // list_remove removes by equality, so each collected element removes one equal entry. Two
        // equal (b'x', b'1') entries are collected twice and both go. A failure partway keeps the
        // removals already done.
        if (capi::list_remove(list.get(), PyList_GET_ITEM(found.get(), i)) < 0) return -1;
    }
    return 0;
}

// A None argument raises the same message that iterating None would.
static int remove_headers_body(PyObject* self, PyObject* headers) {
    if (headers == Py_None) {
        return capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    }
    if (!capi::check_arg(headers, &PyList_Type, "headers", false)) return -1;
    if (ensure_raw_headers(self) < 0) return -1;
    // A copy: `headers` may be the raw header list itself.
    Ref items = Ref::steal(PyList_GetSlice(headers, 0, PyList_GET_SIZE(headers)));
    if (!items) return -1;
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item)) return capi::expected_type("tuple", item);
    }
    Ref list = Ref::borrow(as_message(self)->_raw_headers);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (capi::list_remove(list.get(), PyList_GET_ITEM(items.get(), i)) < 0) return -1;
    }
    return 0;
}

// --- content type ------------------------------------------------------------------------

static inline bool is_ascii(const char* p, Py_ssize_t n) {
    // A single byte of 128 or more sends the comparison to the text path.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 128) return false;
    }
    return true;
}

// The bytes of a bytes object or an ASCII str, for comparing in place.
static bool ascii_view(PyObject* o, const char** data, Py_ssize_t* len) {
    // Bytes subclasses are read in place, but str only when it is exactly str and ASCII, so str
    // subclasses take the text path.
    if (PyBytes_Check(o)) {
        *data = PyBytes_AS_STRING(o);
        *len = PyBytes_GET_SIZE(o);
        return is_ascii(*data, *len);
    }
    if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
        *data = static_cast<const char*>(PyUnicode_DATA(o));
        *len = PyUnicode_GET_LENGTH(o);
        return true;
    }
    return false;
}

// str of a value for declares_content_type: bytes as Latin-1, str as it is, else str().
static PyObject* as_text(PyObject* o) {
    // Latin-1 maps each byte to one code point, so bytes always decode here.
    if (PyBytes_Check(o)) {
        return PyUnicode_DecodeLatin1(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), nullptr);
    }
    if (PyUnicode_Check(o)) return Py_NewRef(o);
    return PyObject_Str(o);
}

// Returns 1 when `needle` occurs in `haystack` ignoring letter case, 0 when it does not, and -1 on
// error. An empty needle matches at offset 0.
static int contains_folded(PyObject* haystack, PyObject* needle) {
    const char *h, *n;
    Py_ssize_t hn, nn;
    if (ascii_view(haystack, &h, &hn) && ascii_view(needle, &n, &nn)) [[likely]] {
        // Both ASCII: str.lower() is ASCII folding, compared in place.
        for (Py_ssize_t i = 0; i + nn <= hn; ++i) {
            if (ascii::equal_folded(h + i, n, static_cast<size_t>(nn))) return 1;
        }
        return 0;
    }
    // Each step runs only when the one before it succeeded, so a failure anywhere leaves `nl` null
    // and returns -1.
    Ref ht = Ref::steal(as_text(haystack));
    Ref hl = Ref::steal(ht ? PyObject_CallMethodNoArgs(ht.get(), S.lower) : nullptr);
    Ref nt = Ref::steal(hl ? as_text(needle) : nullptr);
    Ref nl = Ref::steal(nt ? PyObject_CallMethodNoArgs(nt.get(), S.lower) : nullptr);
    if (!nl) return -1;
    return PySequence_Contains(hl.get(), nl.get());
}

static PyObject* content_type_body(PyObject* self) {
    // Held: a content's __bool__ may replace the message's content.
    Ref content = Ref::borrow(as_message(self)->content);
    int truth = content_truth(content.get());
    if (truth < 0) return nullptr;
    if (truth) {
        // The cast relies on the typed-field rule that `content` is a Content or None. The
        // content's own type wins only when it is non-empty bytes.
        PyObject* type = reinterpret_cast<::Content*>(content.get())->type;
        if (type && PyBytes_Check(type) && PyBytes_GET_SIZE(type) > 0) return Py_NewRef(type);
    }
    // Otherwise the first content-type header is read through the dispatching path, so a
    // subclass's get_first_header is honoured.
    return get_first_header_prepared(self, K.content_type);
}

static int declares_content_type_body(PyObject* self, PyObject* type) {
    // Goes through the table, so a redefined content_type supplies the value. A None or empty
    // value gives 0 without any comparison.
    Ref ct = Ref::steal(message_methods.content_type(self));
    if (!ct) return -1;
    int truth = PyObject_IsTrue(ct.get());
    if (truth <= 0) return truth;
    return contains_folded(ct.get(), type);
}

static int has_body_body(PyObject* self) {
    // Held: a content's __bool__ may replace the message's content.
    Ref content = Ref::borrow(as_message(self)->content);
    // Falsy content, or an error, is returned as it is. Truthy content has a body unless its
    // length field is zero.
    int truth = content_truth(content.get());
    if (truth <= 0) return truth;
    return reinterpret_cast<::Content*>(content.get())->length != 0;
}

static PyObject* with_content_body(PyObject* self, PyObject* content) {
    // Accepts only a Content instance or None, the same rule the `content` property's setter
    // keeps. The message itself is returned so calls can be chained.
    if (!capi::check_arg(content, G.content_type, "content", true)) return nullptr;
    set_field(as_message(self)->content, content);
    return Py_NewRef(self);
}

static int init_prop_body(PyObject* self, PyObject* name, PyObject* value) {
    // An existing value, even None, is kept. Only an AttributeError leads to setting `value`; any
    // other error propagates.
    Ref current = Ref::steal(PyObject_GetAttr(self, name));
    if (current) return 0;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return PyObject_SetAttr(self, name, value);
}

// --- the native table --------------------------------------------------------------------

enum Slot {
    // Each enumerator indexes both `slots` and `slot_names`, so the two arrays must stay in this
    // order.
    kGetHeaders,
    kGetFirstHeader,
    kGetSingleHeader,
    kRemoveHeader,
    kHasHeader,
    kAddHeader,
    kSetHeader,
    kContentType,
    kWithContent,
    kHasBody,
    kDeclaresContentType,
    kDeclaresJson,
    kDeclaresXml,
    kSlotCount
};
// One override record per dispatching method. dispatch, dispatch_status and dispatch_truth consult
// a record to choose between an interpreter-level redefinition and the built-in body.
static capi::OverrideSlot slots[kSlotCount];
static const char* const slot_names[kSlotCount] = {
    "get_headers",
    "get_first_header",
    "get_single_header",
    "remove_header",
    "has_header",
    "add_header",
    "set_header",
    "content_type",
    "with_content",
    "has_body",
    "declares_content_type",
    "declares_json",
    "declares_xml",
};

// Fills each record by the method name against Message and stops at the first failure.
int init_message_slots() {
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots[i].init(&MessageType, slot_names[i]) < 0) return -1;
    }
    return 0;
}

// Checks a redefined get_headers' result: the body of get_single_header reads it with
// PyList_GET_SIZE.
static bool is_list(PyObject* o) {
    return PyList_Check(o);
}
static bool is_message(PyObject* o) {
    return PyObject_TypeCheck(o, &MessageType);
}

// For callers that already prepared a key, such as check_declared_length and content_type_body. A
// redefinition receives key.key(), and its result is not checked against any kind.
PyObject* get_first_header_prepared(PyObject* self, HeaderKey& key) {
    return dispatch(slots[kGetFirstHeader], self, {key.key()}, nullptr, nullptr,
                    [&] { return first_header(self, key); });
}

PyObject* get_headers_prepared(PyObject* self, HeaderKey& key) {
    return dispatch(slots[kGetHeaders], self, {key.key()}, "list", is_list,
                    [&] { return get_headers_body(self, key); });
}

int remove_header_prepared(PyObject* self, HeaderKey& key) {
    return dispatch_status(slots[kRemoveHeader], self, {key.key()},
                           [&] { return remove_header_body(self, key); });
}

int set_header_prepared(PyObject* self, HeaderKey& key, PyObject* value) {
    // The removal goes through the dispatching remove_header_prepared; the add goes straight to
    // the body, so the new header ends up last.
    return dispatch_status(slots[kSetHeader], self, {key.key(), value}, [&] {
        if (remove_header_prepared(self, key) < 0) return -1;
        return add_header_body(self, key.key(), value);
    });
}

static PyObject* get_headers(PyObject* self, PyObject* key) {
    // The key is prepared only on the built-in path, so a redefinition receives the caller's key
    // untouched.
    return dispatch(slots[kGetHeaders], self, {key}, "list", is_list, [&]() -> PyObject* {
        HeaderKey k;
        return k.prepare(key) < 0 ? nullptr : get_headers_body(self, k);
    });
}

static PyObject* get_first_header(PyObject* self, PyObject* key) {
    return dispatch(slots[kGetFirstHeader], self, {key}, nullptr, nullptr, [&]() -> PyObject* {
        HeaderKey k;
        return k.prepare(key) < 0 ? nullptr : first_header(self, k);
    });
}

static PyObject* get_single_header_body(PyObject* self, PyObject* key) {
    // Goes through the dispatching get_headers, whose redefinition may return None. That case
    // raises the same TypeError that len(None) would.
    Ref values = Ref::steal(message_methods.get_headers(self, key));
    if (!values) return nullptr;
    if (values.get() == Py_None) {
        return capi::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    }
    // For example, two values raise ValueError, no value raises ValueError, and exactly one is
    // returned.
    Py_ssize_t n = PyList_GET_SIZE(values.get());
    if (n > 1) {
        return capi::raise(PyExc_ValueError,
                           "Headers contains more than one header with the given key");
    }
    if (n < 1) {
        return capi::raise(PyExc_ValueError,
                           "Headers does not contain one header with the given key");
    }
    return Py_NewRef(PyList_GET_ITEM(values.get(), 0));
}

static PyObject* get_single_header(PyObject* self, PyObject* key) {
    return dispatch(slots[kGetSingleHeader], self, {key}, nullptr, nullptr,
                    [&] { return get_single_header_body(self, key); });
}

static int remove_header(PyObject* self, PyObject* key) {
    return dispatch_status(slots[kRemoveHeader], self, {key}, [&] {
        HeaderKey k;
        return k.prepare(key) < 0 ? -1 : remove_header_body(self, k);
    });
}

// Not dispatching: always runs the built-in scan, whatever a subclass defines.
static int _has_header(PyObject* self, PyObject* key) {
    HeaderKey k;
    return k.prepare(key) < 0 ? -1 : has_header_body(self, k);
}

static int has_header(PyObject* self, PyObject* key) {
    return dispatch_truth(slots[kHasHeader], self, {key}, [&] { return _has_header(self, key); });
}

static int _add_header_if_missing(PyObject* self, PyObject* key, PyObject* value) {
    // A present header, or an error, ends the call without adding: 1 becomes 0 and -1 stays -1.
    int present = _has_header(self, key);
    if (present != 0) return present < 0 ? -1 : 0;
    return add_header_body(self, key, value);
}

static int add_header(PyObject* self, PyObject* key, PyObject* value) {
    return dispatch_status(slots[kAddHeader], self, {key, value},
                           [&] { return add_header_body(self, key, value); });
}

static int set_header_body(PyObject* self, PyObject* key, PyObject* value) {
    // Removal goes through the table, so a redefined remove_header is used even when the built-in
    // set_header runs.
    if (message_methods.remove_header(self, key) < 0) return -1;
    return add_header_body(self, key, value);
}

static int set_header(PyObject* self, PyObject* key, PyObject* value) {
    return dispatch_status(slots[kSetHeader], self, {key, value},
                           [&] { return set_header_body(self, key, value); });
}

static PyObject* content_type(PyObject* self) {
    return dispatch(slots[kContentType], self, {}, nullptr, nullptr,
                    [&] { return content_type_body(self); });
}

static PyObject* get_headers_tuples(PyObject* self, PyObject* key) {
    // Not dispatching: always scans the raw list.
    HeaderKey k;
    return k.prepare(key) < 0 ? nullptr : get_headers_tuples_body(self, k);
}

static PyObject* with_content(PyObject* self, PyObject* content) {
    return dispatch(slots[kWithContent], self, {content}, "tidewell.messages.Message", is_message,
                    [&] { return with_content_body(self, content); });
}

static int has_body(PyObject* self) {
    return dispatch_truth(slots[kHasBody], self, {}, [&] { return has_body_body(self); });
}

static int declares_content_type(PyObject* self, PyObject* type) {
    return dispatch_truth(slots[kDeclaresContentType], self, {type},
                          [&] { return declares_content_type_body(self, type); });
}

static int declares_json(PyObject* self) {
    return dispatch_truth(slots[kDeclaresJson], self, {}, [&] {
        // Goes through the table's declares_content_type, so its redefinition also decides
        // declares_json. The same holds for declares_xml below.
        return message_methods.declares_content_type(self, G.json_bytes);
    });
}

static int declares_xml(PyObject* self) {
    return dispatch_truth(slots[kDeclaresXml], self, {},
                          [&] { return message_methods.declares_content_type(self, G.xml_bytes); });
}

// Designated initializers must follow MessageMethods' declaration order, which the header freezes
// by size. _add_header and remove_headers are the non-dispatching bodies.
const MessageMethods message_methods = {
    .get_headers = get_headers,
    .get_first_header = get_first_header,
    .get_single_header = get_single_header,
    .remove_header = remove_header,
    ._has_header = _has_header,
    .has_header = has_header,
    ._add_header = add_header_body,
    ._add_header_if_missing = _add_header_if_missing,
    .add_header = add_header,
    .set_header = set_header,
    .content_type = content_type,
    ._ensure_raw_headers = ensure_raw_headers,
    .remove_headers = remove_headers_body,
    .get_headers_tuples = get_headers_tuples,
    .init_prop = init_prop_body,
    .with_content = with_content,
    .has_body = has_body,
    .declares_content_type = declares_content_type,
    .declares_json = declares_json,
    .declares_xml = declares_xml,
};

// --- interpreter methods -----------------------------------------------------------------
// The method found by attribute lookup is already the right one: these run the bodies.

#define KEY_METHOD(pyname, qualname, BODY)                                                \
    static const capi::Signature<1> pyname##_sig{qualname, {"key"}, 1};                   \
    static PyObject* py_##pyname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, \
                                 PyObject* kwnames) {                                     \
        PyObject* a[1];                                                                   \
        if (!pyname##_sig.parse(args, nargs, kwnames, a)) return nullptr;                 \
        PyObject* key = a[0];                                                             \
        BODY                                                                              \
    }

// get_headers and get_first_header prepare the key before scanning, remove_header reports success
// as None, and has_header uses the non-dispatching _has_header.
KEY_METHOD(get_headers, "Message.get_headers", {
    HeaderKey k;
    return k.prepare(key) < 0 ? nullptr : get_headers_body(self, k);
})
KEY_METHOD(get_first_header, "Message.get_first_header", {
    HeaderKey k;
    return k.prepare(key) < 0 ? nullptr : first_header(self, k);
})
KEY_METHOD(get_single_header, "Message.get_single_header",
           { return get_single_header_body(self, key); })
KEY_METHOD(remove_header, "Message.remove_header", {
    HeaderKey k;
    return none_or_error(k.prepare(key) < 0 ? -1 : remove_header_body(self, k));
})
KEY_METHOD(has_header, "Message.has_header", { return truth_or_error(_has_header(self, key)); })

#define KEY_VALUE_METHOD(pyname, qualname, body)                                          \
    static const capi::Signature<2> pyname##_sig{qualname, {"key", "value"}, 2};          \
    static PyObject* py_##pyname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, \
                                 PyObject* kwnames) {                                     \
        PyObject* a[2];                                                                   \
        if (!pyname##_sig.parse(args, nargs, kwnames, a)) return nullptr;                 \
        return none_or_error(body(self, a[0], a[1]));                                     \
    }

KEY_VALUE_METHOD(add_header, "Message.add_header", add_header_body)
KEY_VALUE_METHOD(set_header, "Message.set_header", set_header_body)

static PyObject* py_content_type(PyObject* self, PyObject*) {
    // Calls the body directly, but the header fallback inside it still dispatches
    // get_first_header.
    return content_type_body(self);
}

static const capi::Signature<1> with_content_sig{"Message.with_content", {"content"}, 1};
static PyObject* py_with_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    PyObject* a[1];
    if (!with_content_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return with_content_body(self, a[0]);
}

static PyObject* py_has_body(PyObject* self, PyObject*) {
    return truth_or_error(has_body_body(self));
}

static const capi::Signature<1> declares_sig{"Message.declares_content_type", {"type"}, 1};
static PyObject* py_declares_content_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    PyObject* a[1];
    if (!declares_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return truth_or_error(declares_content_type_body(self, a[0]));
}

static PyObject* py_declares_json(PyObject* self, PyObject*) {
    // Attribute lookup found declares_json itself, yet declares_content_type is still resolved
    // through the table, so its redefinition decides the answer.
    return truth_or_error(message_methods.declares_content_type(self, G.json_bytes));
}

static PyObject* py_declares_xml(PyObject* self, PyObject*) {
    return truth_or_error(message_methods.declares_content_type(self, G.xml_bytes));
}

PyMethodDef message_methods_def[] = {
    {"get_headers", MESSAGES_FASTCALL(get_headers),
     PyDoc_STR("get_headers($self, key)\n--\n\n"
               "The values of every header named `key` (any letter case), as bytes for a "
               "bytes key and as str otherwise.")},
    {"get_first_header", MESSAGES_FASTCALL(get_first_header),
     PyDoc_STR("get_first_header($self, key)\n--\n\n"
               "The value of the first header named `key`, or None.")},
    {"get_single_header", MESSAGES_FASTCALL(get_single_header),
     PyDoc_STR("get_single_header($self, key)\n--\n\n"
               "The value of the one header named `key`; ValueError when there are none or "
               "several.")},
    {"remove_header", MESSAGES_FASTCALL(remove_header),
     PyDoc_STR("remove_header($self, key)\n--\n\nRemoves every header named `key`.")},
    {"has_header", MESSAGES_FASTCALL(has_header),
     PyDoc_STR("has_header($self, key)\n--\n\nWhether a header named `key` is present.")},
    {"add_header", MESSAGES_FASTCALL(add_header),
     PyDoc_STR("add_header($self, key, value)\n--\n\n"
               "Appends a header, whatever headers of that name exist.")},
    {"set_header", MESSAGES_FASTCALL(set_header),
     PyDoc_STR("set_header($self, key, value)\n--\n\n"
               "Replaces every header named `key` with one header at the end.")},
    {"content_type", py_content_type, METH_NOARGS,
     PyDoc_STR("content_type($self, /)\n--\n\n"
               "The content's type, else the content-type header (bytes), else None.")},
    {"with_content", MESSAGES_FASTCALL(with_content),
     PyDoc_STR("with_content($self, content)\n--\n\nSets the content; returns the message.")},
    {"has_body", py_has_body, METH_NOARGS,
     PyDoc_STR("has_body($self, /)\n--\n\n"
               "Whether there is content of a non-zero (or unknown) length.")},
    {"declares_content_type", MESSAGES_FASTCALL(declares_content_type),
     PyDoc_STR("declares_content_type($self, type)\n--\n\n"
               "Whether the content type contains `type`, ignoring letter case.")},
    {"declares_json", py_declares_json, METH_NOARGS,
     PyDoc_STR("declares_json($self, /)\n--\n\nWhether the content type mentions json.")},
    {"declares_xml", py_declares_xml, METH_NOARGS,
     PyDoc_STR("declares_xml($self, /)\n--\n\nWhether the content type mentions xml.")},
    {nullptr},
};

// --- properties --------------------------------------------------------------------------

static PyObject* get_headers_view(PyObject* self, void*) {
    // The view is made once and kept. Later reads return the same Headers, which wraps the raw
    // list itself and not a copy.
    Message* m = as_message(self);
    if (m->_headers == Py_None) {
        if (ensure_raw_headers(self) < 0) return nullptr;
        // Held: constructing Headers may run code that replaces _raw_headers.
        Ref list = Ref::borrow(m->_raw_headers);
        PyObject* made =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(G.headers_type), list.get());
        if (!made) return nullptr;
        // The new view is stored before the old value is released, so code run by that release
        // finds a valid field.
        PyObject* old = m->_headers;
        m->_headers = made;
        Py_DECREF(old);
    }
    return Py_NewRef(m->_headers);
}

static PyObject* get_charset(PyObject* self, void*) {
    Ref ct = Ref::steal(message_methods.content_type(self));
    if (!ct) return nullptr;
    int truth = PyObject_IsTrue(ct.get());
    if (truth < 0) return nullptr;
    // A falsy content type, None or empty, gives the default S.utf8.
    if (!truth) return Py_NewRef(S.utf8);
    // A non-bytes content type, such as a str header value, is an error and is not converted.
    if (!PyBytes_Check(ct.get())) return capi::expected_type("bytes", ct.get());
    // For example, b"text/html; charset=ISO-8859-1" gives 'ISO-8859-1'. No charset parameter gives
    // None, which falls back to S.utf8 below.
    Ref name = Ref::steal(parse_charset(ct.get()));
    if (!name) return nullptr;
    truth = PyObject_IsTrue(name.get());
    if (truth < 0) return nullptr;
    return truth ? name.release() : Py_NewRef(S.utf8);
}

static PyObject* get_body_buffer(PyObject* self, void*) {
    Ref content = Ref::borrow(as_message(self)->content);  // __bool__ may replace it
    int truth = content_truth(content.get());
    if (truth < 0) return nullptr;
    if (truth) {
        Ref buffer;
        // A content without a body_buffer attribute, like falsy content, gives the shared empty
        // view.
        if (optional_attr(content.get(), S.body_buffer, buffer) < 0) return nullptr;
        if (buffer) return buffer.release();
    }
    return Py_NewRef(G.empty_view);
}

#define FIELD(type, name) offsetof(type, name)
// _headers and content are checked against their types, with None allowed; the other three fields
// take any object.
static const capi::TypedField f_headers{
    "_headers", FIELD(Message, _headers), &G.headers_type,
    "Headers",  capi::TypedField::OrNone, capi::TypedField::StoreNone};
static const capi::TypedField f_content{
    "content", FIELD(Message, content),  &G.content_type,
    "Content", capi::TypedField::OrNone, capi::TypedField::StoreNone};
static const capi::TypedField f_scope_protocol{
    "scope_protocol", FIELD(Message, scope_protocol), nullptr,
    nullptr,          capi::TypedField::Any,          capi::TypedField::StoreNone};
static const capi::TypedField f_form_data{
    "_form_data", FIELD(Message, _form_data), nullptr,
    nullptr,      capi::TypedField::Any,      capi::TypedField::StoreNone};
static const capi::TypedField f_context{
    "context", FIELD(Message, context), nullptr,
    nullptr,   capi::TypedField::Any,   capi::TypedField::StoreNone};

// The getset closure is a void pointer; it carries the field description to the shared field_get
// and field_set.
static void* closure(const capi::TypedField& f) {
    return const_cast<capi::TypedField*>(&f);
}

// headers, charset and body_buffer have no setter, so they are read-only.
PyGetSetDef message_getset[] = {
    {"_headers", capi::field_get, capi::field_set, nullptr, closure(f_headers)},
    {"content", capi::field_get, capi::field_set,
     PyDoc_STR("The body content (a Content), or None."), closure(f_content)},
    {"scope_protocol", capi::field_get, capi::field_set,
     PyDoc_STR("The server's protocol object of a request without a body, or None."),
     closure(f_scope_protocol)},
    {"_form_data", capi::field_get, capi::field_set, nullptr, closure(f_form_data)},
    {"context", capi::field_get, capi::field_set, PyDoc_STR("A free slot for application data."),
     closure(f_context)},
    {"headers", get_headers_view, nullptr,
     PyDoc_STR("A Headers view over the raw header list (the same list)."), nullptr},
    {"charset", get_charset, nullptr,
     PyDoc_STR("The declared character set of the content type, or 'utf8'."), nullptr},
    {"body_buffer", get_body_buffer, nullptr,
     PyDoc_STR("A buffer over the content's body, or an empty memoryview."), nullptr},
    {nullptr},
};

// --- the type ----------------------------------------------------------------------------

int message_set_headers(PyObject* self, PyObject* headers, bool empty_is_new) {
    Message* m = as_message(self);
    if (!capi::check_arg(headers, &PyList_Type, "headers", true)) return -1;
    // The message never keeps the caller's list: None, or an empty list when empty_is_new is set,
    // gives a fresh list. Anything else is copied, and copy_header_list may share the caller's
    // tuples whose names are already the interned objects.
    Ref list = Ref::steal(headers == Py_None || (empty_is_new && PyList_GET_SIZE(headers) == 0)
                              ? PyList_New(0)
                              : copy_header_list(headers, nullptr));
    if (!list) return -1;
    set_field(m->_raw_headers, list.get());
    return 0;
}

static PyObject* message_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zero-fills the object; message_init_fields then gives every object field None.
    PyObject* op = type->tp_alloc(type, 0);
    if (op) message_init_fields(as_message(op));
    return op;
}

static const capi::Signature<1> message_sig{"Message", {"headers"}, 1};

static int message_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    // tp_init path: the single `headers` argument replaces the list that message_new left as None.
    if (!capi::parse_tuple_dict(message_sig, args, kwargs, a)) return -1;
    return message_set_headers(self, a[0], true);
}

static PyObject* message_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    PyObject* a[1];
    // Builds the message in one step: it allocates through message_new and sets the headers
    // without calling tp_init.
    if (!message_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    Ref self = Ref::steal(message_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self || message_set_headers(self.get(), a[0], true) < 0) return nullptr;
    return self.release();
}

static int message_clear(PyObject* op) {
    message_clear_fields(as_message(op));
    return 0;
}

static void message_dealloc(PyObject* op) {
    // Untracked first, so the collector cannot visit the object while its fields are being
    // cleared.
    PyObject_GC_UnTrack(op);
    // Weak references are cleared while the fields are still intact, before they are emptied and
    // the memory freed.
    if (as_message(op)->_weakreflist) PyObject_ClearWeakRefs(op);
    message_clear_fields(as_message(op));
    Py_TYPE(op)->tp_free(op);
}

// clang-format off
PyTypeObject MessageType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.messages.Message",
    .tp_basicsize = sizeof(Message),
    .tp_dealloc = message_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Message(headers)\n--\n\n"
                        "An HTTP message: a raw list of (name, value) headers and a content."),
    .tp_traverse = message_traverse,
    .tp_clear = message_clear,
    .tp_weaklistoffset = offsetof(Message, _weakreflist),
    .tp_methods = message_methods_def,
    .tp_getset = message_getset,
    .tp_init = message_init,
    .tp_new = message_new,
    .tp_vectorcall = message_vectorcall,
};
// clang-format on

}  // namespace tidewell::messages
