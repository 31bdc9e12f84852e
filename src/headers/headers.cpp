// Headers: an ordered multi-map view over an adopted list of (name, value) tuples.
#include <cstddef>
#include <utility>

#include "capi/unpack.h"
#include "headers_internal.h"

namespace tidewell::headers {

// The adopted entry list, borrowed from the object. A call that runs Python code can replace or
// clear it through re-initialisation, so the pointer is only good until then.
static inline PyObject* list_of(PyObject* self) {
    return as_headers(self)->values;
}

// ---------------------------------------------------------------------------------------
// Built-in bodies.

// Calls `visit(entry)` for every entry whose name matches `key`, in list order, until it
// returns non-zero (which is then returned; 0 when the scan ends, -1 on error).
// The comparison of an odd name, and a visit that goes on (kVisitRunsCode: it may run
// Python code and return 0), can clear the list, append to it or re-initialise `self`
// with another one: the list is held from the first such call on and the visited entry
// across it, and the length is read again on every step. A scan over exact names
// takes no reference.
template <bool kVisitRunsCode = false, class Visit>
static int scan(PyObject* self, PyObject* key, HeaderKey& k, Visit&& visit) {
    // Folding the key can fail before anything is scanned: a str key outside Latin-1, or a failing
    // str() of an odd key, returns -1 with the error set.
    if (k.prepare(key) < 0) return -1;
    // The list pointer is read once. If `self` is re-initialised mid-scan, the loop keeps walking
    // the old list, which `held` then keeps alive.
    PyObject* list = list_of(self);
    Ref held;
    // The size is read again on each step because a slow match or a visit can shrink the list. A
    // cached length would index past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        // This branch takes a non-tuple or an empty tuple. entry_at raises what that element would
        // raise. If it returns (an empty tuple), indexing [0] gives IndexError: for an entry ()
        // the result is IndexError.
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) [[unlikely]] {
            if (!(entry = entry_at(list, i))) return -1;
            return capi::raise(PyExc_IndexError, "tuple index out of range");
        }
        // Exact bytes and ASCII str names are decided here without allocating. The key object
        // itself always matches.
        int m = k.matches_fast(PyTuple_GET_ITEM(entry, 0));
        // kUndecided (-2) means non-ASCII text or another type. The slow path runs str(), lower()
        // and __eq__, so the list and the entry are held across it.
        if (m == HeaderKey::kUndecided) [[unlikely]] {
            if (!held) held = Ref::borrow(list);
            // Keeps the entry, and with it its name item, alive even if matches_slow or the visit
            // removes it from the list.
            Ref hold = Ref::borrow(entry);
            if ((m = k.matches_slow(PyTuple_GET_ITEM(entry, 0))) < 0) return -1;
            // The visit runs here whatever kVisitRunsCode is, since the list is already held by
            // this point.
            if (m && (m = visit(entry)) != 0) return m;
            continue;
        }
        if (m) {
            // Only scans whose visit can run Python code (get_body's str() conversion) hold the
            // list on a fast match. Visits that just append or return a constant skip the
            // reference.
            if (kVisitRunsCode && !held) held = Ref::borrow(list);
            int r = visit(entry);
            // A non-zero result ends the scan: 1 from get_first or contains means found, and -1 is
            // an error from the visit.
            if (r) return r;
        }
    }
    return 0;
}

// The entry is already known to be a tuple with at least one item. A one-item tuple raises
// IndexError, as entry[1] would.
static PyObject* value_of(PyObject* entry) {
    if (PyTuple_GET_SIZE(entry) < 2)
        return capi::raise(PyExc_IndexError, "tuple index out of range");
    return PyTuple_GET_ITEM(entry, 1);
}

// The converted value of a matching entry (new reference). The entry is held: a value
// of an odd type is converted with str(), which may run Python code.
static PyObject* converted_value(PyObject* entry, bool bytes_key) {
    // header_value on an odd value runs str(), which may remove this entry from the list and drop
    // the last reference to its value.
    Ref hold = Ref::borrow(entry);
    PyObject* v = value_of(entry);
    return v ? capi::header_value(v, bytes_key) : nullptr;
}

// Returns every matching value, converted to the key's kind, in list order. Example: entries
// [(b"A", b"1"), (b"a", b"2")] with key b"a" give first=b"1" and more=[b"2"]. first is then
// inserted at 0, giving (b"1", b"2").
static PyObject* get_body(PyObject* self, PyObject* name) {
    // Most names occur once: the first value is kept aside, a list made only for more.
    HeaderKey k;
    Ref first, more;
    int r = scan<true>(self, name, k, [&](PyObject* entry) {
        Ref v = Ref::steal(converted_value(entry, k.bytes_key()));
        if (!v) return -1;
        if (!first) {
            first = std::move(v);
            return 0;
        }
        // The list is only created at the second match, so a single match allocates no list.
        if (!more && !(more = Ref::steal(PyList_New(0)))) return -1;
        return PyList_Append(more.get(), v.get());
    });
    if (r < 0) return nullptr;
    // With no match the result is an empty tuple, never None.
    if (!first) return PyTuple_New(0);
    if (!more) return PyTuple_Pack(1, first.get());
    // Putting `first` back in front restores list order before the list becomes a tuple.
    if (PyList_Insert(more.get(), 0, first.get()) < 0) return nullptr;
    return PyList_AsTuple(more.get());
}

static PyObject* get_tuples_body(PyObject* self, PyObject* name) {
    HeaderKey k;
    // The matching tuples themselves are appended, the same objects rather than copies, in list
    // order.
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    int r = scan(self, name, k, [&](PyObject* entry) { return PyList_Append(found.get(), entry); });
    return r < 0 ? nullptr : found.release();
}

static PyObject* get_first_body(PyObject* self, PyObject* key) {
    HeaderKey k;
    PyObject* result = nullptr;
    int r = scan(self, key, k, [&](PyObject* entry) {
        // The first match ends the scan by returning 1, and `result` keeps the new reference.
        result = converted_value(entry, k.bytes_key());
        return result ? 1 : -1;
    });
    if (r < 0) return nullptr;
    // r is 1 only when the visit set `result`. r == 0 means no name matched, which gives None.
    return r ? result : Py_NewRef(Py_None);
}

static int contains_body(PyObject* self, PyObject* key) {
    HeaderKey k;
    // The result is scan's own: 1 at the first match, 0 with none, -1 on error.
    return scan(self, key, k, [](PyObject*) { return 1; });
}

// An exact bytes name is stored in its interned form. Any other name, a bytes subclass included,
// is stored as given. The value is never converted.
int headers_add_body(PyObject* self, PyObject* name, PyObject* value) {
    Ref stored =
        Ref::steal(PyBytes_CheckExact(name) ? intern_header_name_bytes(name) : Py_NewRef(name));
    if (!stored) return -1;
    // Always a fresh 2-tuple appended at the end. Existing entries with the same name are kept, so
    // add never replaces.
    Ref entry = Ref::steal(PyTuple_Pack(2, stored.get(), value));
    return entry ? PyList_Append(list_of(self), entry.get()) : -1;
}

// Deletes the first element equal to `entry`, as list.remove does (a list subclass
// through its own remove). The list is held: comparing tuples runs their items' __eq__,
// which may replace the owner's list.
static int remove_entry(PyObject* list, PyObject* entry) {
    Ref held = Ref::borrow(list);
    if (!PyList_CheckExact(list)) {
        Ref r = Ref::steal(PyObject_CallMethodOneArg(list, S.remove, entry));
        return r ? 0 : -1;
    }
    return capi::list_remove(list, entry);
}

// Removes every entry whose name matches. Example: [(b"A", b"1"), (b"x", b"2"), (b"a", b"3")] with
// key b"a" collects the first and third tuples, and two removals leave [(b"x", b"2")].
static int remove_body(PyObject* self, PyObject* key) {
    // Collect first, delete after: the list is never changed while it is scanned.
    HeaderKey k;
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return -1;
    if (scan(self, key, k, [&](PyObject* entry) { return PyList_Append(found.get(), entry); }) <
        0) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        // The owner's list is looked up again for each removal, because a tuple comparison during
        // an earlier removal can re-initialise `self`.
        if (remove_entry(list_of(self), PyList_GET_ITEM(found.get(), i)) < 0) return -1;
    }
    return 0;
}

static int merge_body(PyObject* self, PyObject* values) {
    // None gets the TypeError that iterating None would raise, ahead of the list check.
    if (values == Py_None) return capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    // Anything that fails capi::check_arg against list raises there.
    if (!capi::check_arg(values, &PyList_Type, "values", false)) return -1;
    Ref held = Ref::borrow(values);
    // The length is read once (nothing below runs Python code): merging the collection's
    // own list doubles it, as list.extend does, instead of chasing its own tail.
    Py_ssize_t n = PyList_GET_SIZE(values);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GET_ITEM(values, i);
        // None entries are skipped silently. Tuples are appended as the same objects, with no copy
        // and no interning of their names.
        if (entry == Py_None) continue;
        if (!PyTuple_Check(entry)) return capi::expected_type("tuple", entry);
        if (PyList_Append(list_of(self), entry) < 0) return -1;
    }
    return 0;
}

// Distinct names in first-seen order. `in` compares with ==, so b"A" and b"a" are both kept.
// Example: names b"A", b"a", b"A" give (b"A", b"a").
static PyObject* keys_body(PyObject* self) {
    Ref seen = Ref::steal(PyList_New(0));
    if (!seen) return nullptr;
    Ref held = Ref::borrow(list_of(self));  // `in` runs the names' __eq__
    PyObject* list = held.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* entry = entry_at(list, i);
        if (!entry) return nullptr;
        if (PyTuple_GET_SIZE(entry) < 1)
            return capi::raise(PyExc_IndexError, "tuple index out of range");
        // The name is held because PySequence_Contains runs its __eq__, which could drop the entry
        // and with it the name.
        Ref name = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
        int known = PySequence_Contains(seen.get(), name.get());
        if (known < 0) return nullptr;
        if (!known && PyList_Append(seen.get(), name.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(seen.get());
}

// Every name and value must be bytes or None. Pairs are rebuilt as fresh 2-tuples in a new list,
// and that list is adopted by a new object.
static PyObject* clone_body(PyObject* self) {
    Ref held = Ref::borrow(list_of(self));  // unpacking an odd entry iterates it
    PyObject* list = held.get();
    Ref copy = Ref::steal(PyList_New(0));
    if (!copy) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(list, i));
        PyObject *name, *value;
        Ref unpacked;
        // unpack_pair accepts odd entries by iterating them. `unpacked` owns what it produced, so
        // name and value stay valid until they are packed.
        if (capi::unpack_pair(entry.get(), &name, &value, unpacked) < 0) return nullptr;
        for (PyObject* part : {name, value}) {
            if (part != Py_None && !PyBytes_Check(part)) return capi::expected_type("bytes", part);
        }
        Ref pair = Ref::steal(PyTuple_Pack(2, name, value));
        if (!pair || PyList_Append(copy.get(), pair.get()) < 0) return nullptr;
    }
    // The copy is always an exact Headers, even when `self` is a subclass instance.
    return new_headers(copy.get());
}

// ---------------------------------------------------------------------------------------
// The native table: every entry honours a redefinition in an interpreter-level subclass.

enum Slot {
    // The order must match slot_names, and kSlots sizes both that array and `slots`.
    kKeys,
    kClone,
    kGet,
    kGetTuples,
    kAdd,
    kSet,
    kGetSingle,
    kGetFirst,
    kRemove,
    kMerge,
    kContains,
    kSlots
};
// Index i names the method of Slot i. Reordering one side without the other wires a slot to the
// wrong method name.
static const char* const slot_names[kSlots] = {"keys",   "clone", "get",        "get_tuples",
                                               "add",    "set",   "get_single", "get_first",
                                               "remove", "merge", "contains"};
// One override slot per Slot, each filled by init_headers_slots.
static capi::OverrideSlot slots[kSlots];

// Result checkers handed to dispatch, together with the expected type name.
static bool is_tuple(PyObject* o) {
    return PyTuple_Check(o);
}
static bool is_list(PyObject* o) {
    return PyList_Check(o);
}

// dispatch runs the lambda when no redefinition applies. A redefinition's result is checked with
// is_tuple.
static PyObject* keys(PyObject* self) {
    return slots[kKeys].dispatch(&HeadersType, self, {}, "tuple", is_tuple,
                                 [&] { return keys_body(self); });
}
static PyObject* clone(PyObject* self) {
    return slots[kClone].dispatch(&HeadersType, self, {}, "tidewell.headers.Headers", is_headers,
                                  [&] { return clone_body(self); });
}
static PyObject* get(PyObject* self, PyObject* name) {
    return slots[kGet].dispatch(&HeadersType, self, {name}, "tuple", is_tuple,
                                [&] { return get_body(self, name); });
}
static PyObject* get_tuples(PyObject* self, PyObject* name) {
    return slots[kGetTuples].dispatch(&HeadersType, self, {name}, "list", is_list,
                                      [&] { return get_tuples_body(self, name); });
}
static int add(PyObject* self, PyObject* name, PyObject* value) {
    return slots[kAdd].dispatch_status(&HeadersType, self, {name, value},
                                       [&] { return headers_add_body(self, name, value); });
}
// An exact Headers skips dispatch entirely. For a subclass, any result object is accepted and
// reduced by truthiness, so a redefinition may return a non-bool.
static int contains(PyObject* self, PyObject* key) {
    if (Py_IS_TYPE(self, &HeadersType)) [[likely]]
        return contains_body(self, key);
    // A null checker means a redefinition's result is not type-checked.
    PyObject* r = slots[kContains].dispatch(&HeadersType, self, {key}, nullptr, nullptr, [&] {
        int c = contains_body(self, key);
        return c < 0 ? nullptr : Py_NewRef(c ? Py_True : Py_False);
    });
    if (!r) return -1;
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}
static int remove(PyObject* self, PyObject* key) {
    return slots[kRemove].dispatch_status(&HeadersType, self, {key},
                                          [&] { return remove_body(self, key); });
}
// contains, remove and add are called through the native table, so subclass redefinitions of each
// are honoured. Example: [(b"A", b"1"), (b"a", b"2")] set to b"a"=b"3" removes both, then appends
// (b"a", b"3") at the end, so the old position is lost.
static int set_body(PyObject* self, PyObject* name, PyObject* value) {
    int c = contains(self, name);
    if (c < 0 || (c && remove(self, name) < 0)) return -1;
    return add(self, name, value);
}
static int set(PyObject* self, PyObject* name, PyObject* value) {
    return slots[kSet].dispatch_status(&HeadersType, self, {name, value},
                                       [&] { return set_body(self, name, value); });
}
// Goes through the dispatched get, so a redefined get's result only needs a length and indexing.
// Exactly one value is required.
static PyObject* get_single_body(PyObject* self, PyObject* key) {
    Ref values = Ref::steal(get(self, key));
    if (!values) return nullptr;
    Py_ssize_t n = PyObject_Length(values.get());
    if (n < 0) return nullptr;
    if (n > 1) {
        return capi::raise(PyExc_ValueError,
                           "Headers contains more than one header with the given key");
    }
    if (n == 0) {
        return capi::raise(PyExc_ValueError,
                           "Headers does not contain one header with the given key");
    }
    // A new reference to the single value, from the sequence get returned.
    return PySequence_GetItem(values.get(), 0);
}
static PyObject* get_single(PyObject* self, PyObject* key) {
    return slots[kGetSingle].dispatch(&HeadersType, self, {key}, nullptr, nullptr,
                                      [&] { return get_single_body(self, key); });
}
static PyObject* get_first(PyObject* self, PyObject* key) {
    return slots[kGetFirst].dispatch(&HeadersType, self, {key}, nullptr, nullptr,
                                     [&] { return get_first_body(self, key); });
}
static int merge(PyObject* self, PyObject* values) {
    return slots[kMerge].dispatch_status(&HeadersType, self, {values},
                                         [&] { return merge_body(self, values); });
}

// The native entry points, each routed through its override slot except contains on an exact
// Headers.
const HeadersMethods headers_methods = {
    .keys = keys,
    .clone = clone,
    .get = get,
    .get_tuples = get_tuples,
    .add = add,
    .set = set,
    .get_single = get_single,
    .get_first = get_first,
    .remove = remove,
    .merge = merge,
    .contains = contains,
};

// Initialises the slots in Slot order and returns -1 at the first one that fails.
int init_headers_slots() {
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].init(&HeadersType, slot_names[i]) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Interpreter-visible methods run the built-in bodies (a redefinition that calls super()
// must not come back to itself); bodies defined by calls to other methods make those
// calls through the native table.

static PyObject* none_or_null(int r) {
    // Turns a 0/-1 status into None or a null result for the interpreter-visible methods.
    return r < 0 ? nullptr : Py_NewRef(Py_None);
}

static PyObject* update_body(PyObject* self, PyObject* values) {
    // None gets the AttributeError that calling None.items() would raise.
    if (values == Py_None) {
        return capi::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    }
    if (!capi::check_arg(values, &PyDict_Type, "values", false)) return nullptr;
    Ref held = Ref::borrow(values);
    // Each pair is stored through self[key] = value, which reaches set through mp_ass_subscript
    // and so honours redefinitions.
    Py_ssize_t size = PyDict_GET_SIZE(values), pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(values, &pos, &key, &value)) {
        // PyDict_Next hands out borrowed pointers, and the store can run code that mutates the
        // dict. These references keep key and value alive across it.
        Ref k = Ref::borrow(key), v = Ref::borrow(value);
        if (PyObject_SetItem(self, k.get(), v.get()) < 0) return nullptr;
        // Checked after every store, raising the same RuntimeError that a Python-level dict
        // iteration raises.
        if (PyDict_GET_SIZE(values) != size) {
            return capi::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
    Py_RETURN_NONE;
}

// isinstance(values, <name>) with <name> looked up among the module's globals.
static int is_instance_of_global(PyObject* values, PyObject* name) {
    PyObject* cls = nullptr;
    // PyDict_GetItemRef yields a strong reference, or null with a return of 0 when the name is
    // absent.
    if (PyDict_GetItemRef(G.module_dict, name, &cls) < 0) return -1;
    if (!cls) return PyErr_Format(PyExc_NameError, "name '%U' is not defined", name), -1;
    int r = PyObject_IsInstance(values, cls);
    Py_DECREF(cls);
    return r;
}

// self.add(*item), with `add` looked up on the instance.
static int call_add_attribute(PyObject* self, PyObject* item) {
    // `add` is looked up on the instance each time, so an instance attribute or a subclass method
    // is used. The item is spread as arguments: (b"a", b"1") becomes add(b"a", b"1").
    Ref fn = Ref::steal(PyObject_GetAttr(self, S.add));
    // When the lookup fails, args stays null and the AttributeError is returned as -1.
    Ref args = Ref::steal(fn ? PySequence_Tuple(item) : nullptr);
    if (!args) return -1;
    Ref r = Ref::steal(PyObject_Call(fn.get(), args.get(), nullptr));
    return r ? 0 : -1;
}

// The MutableSequence check comes first: sequence items go through the looked-up add attribute,
// mapping items through the native add.
static PyObject* add_many_body(PyObject* self, PyObject* values) {
    int seq = is_instance_of_global(values, S.MutableSequence);
    if (seq < 0) return nullptr;
    if (seq) {
        Ref it = Ref::steal(PyObject_GetIter(values));
        if (!it) return nullptr;
        // PyIter_Next returns null both at exhaustion and on error. PyErr_Occurred afterwards
        // tells the two apart.
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref item = Ref::steal(raw);
            // `raw` stays valid because `item` owns it until the end of this iteration.
            if (call_add_attribute(self, raw) < 0) return nullptr;
        }
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    }
    int mapping = is_instance_of_global(values, S.Mapping);
    if (mapping < 0) return nullptr;
    // Values that are neither a MutableSequence nor a Mapping raise ValueError.
    if (!mapping)
        return capi::raise(PyExc_ValueError, "values must be dict[bytes, bytes] or list[Header]");
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(values, S.items));
    Ref it = Ref::steal(items ? PyObject_GetIter(items.get()) : nullptr);
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref pair = Ref::steal(raw);
        Ref k, v;
        // An exact 2-tuple is read in place. Anything else is converted with PySequence_Tuple and
        // must have exactly two items.
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2) {
            k = Ref::borrow(PyTuple_GET_ITEM(raw, 0));
            v = Ref::borrow(PyTuple_GET_ITEM(raw, 1));
        } else {
            Ref t = Ref::steal(PySequence_Tuple(raw));
            if (!t) return nullptr;
            if (PyTuple_GET_SIZE(t.get()) != 2) {
                return capi::raise(PyExc_ValueError, "items() must yield (key, value) pairs");
            }
            // k and v take their own references, since `t` is released at the end of this block.
            k = Ref::borrow(PyTuple_GET_ITEM(t.get(), 0));
            v = Ref::borrow(PyTuple_GET_ITEM(t.get(), 1));
        }
        if (add(self, k.get(), v.get()) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
}

// These call the bodies directly, as the section comment requires, so super() from a redefinition
// lands here and not back in dispatch.
static PyObject* get_obj(PyObject* self, PyObject* a) {
    return get_body(self, a);
}
static PyObject* get_tuples_obj(PyObject* self, PyObject* a) {
    return get_tuples_body(self, a);
}
static PyObject* get_first_obj(PyObject* self, PyObject* a) {
    return get_first_body(self, a);
}
static PyObject* get_single_obj(PyObject* self, PyObject* a) {
    return get_single_body(self, a);
}
static PyObject* remove_obj(PyObject* self, PyObject* a) {
    return none_or_null(remove_body(self, a));
}
static PyObject* merge_obj(PyObject* self, PyObject* a) {
    return none_or_null(merge_body(self, a));
}
static PyObject* contains_obj(PyObject* self, PyObject* a) {
    int r = contains_body(self, a);
    return r < 0 ? nullptr : Py_NewRef(r ? Py_True : Py_False);
}
static PyObject* add_obj(PyObject* self, PyObject* a, PyObject* b) {
    return none_or_null(headers_add_body(self, a, b));
}
static PyObject* set_obj(PyObject* self, PyObject* a, PyObject* b) {
    return none_or_null(set_body(self, a, b));
}

// METH_FASTCALL | METH_KEYWORDS adapters: positional calls skip the parser.
template <const capi::Signature<1>& Sig, PyObject* (*Body)(PyObject*, PyObject*)>
static PyObject* one_arg(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    // A call with only positional arguments skips the parser. Any other call is parsed into `a` by
    // Sig, which sets the error when it fails.
    if (nargs == 1 && !kwnames) [[likely]]
        return Body(self, args[0]);
    PyObject* a[1];
    if (!Sig.parse(args, nargs, kwnames, a)) return nullptr;
    return Body(self, a[0]);
}

template <const capi::Signature<2>& Sig, PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
static PyObject* two_args(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    if (nargs == 2 && !kwnames) [[likely]]
        return Body(self, args[0], args[1]);
    PyObject* a[2];
    if (!Sig.parse(args, nargs, kwnames, a)) return nullptr;
    return Body(self, a[0], a[1]);
}

// Each Signature holds the function name, its parameter names and, judging by sig_new's 0 with its
// optional `values`, how many of those are required.
static const capi::Signature<1> sig_get{"Headers.get", {"name"}, 1};
static const capi::Signature<1> sig_get_tuples{"Headers.get_tuples", {"name"}, 1};
static const capi::Signature<1> sig_get_first{"Headers.get_first", {"key"}, 1};
static const capi::Signature<1> sig_get_single{"Headers.get_single", {"key"}, 1};
static const capi::Signature<1> sig_remove{"Headers.remove", {"key"}, 1};
static const capi::Signature<1> sig_contains{"Headers.contains", {"key"}, 1};
static const capi::Signature<1> sig_merge{"Headers.merge", {"values"}, 1};
static const capi::Signature<1> sig_update{"Headers.update", {"values"}, 1};
static const capi::Signature<1> sig_add_many{"Headers.add_many", {"values"}, 1};
static const capi::Signature<2> sig_add{"Headers.add", {"name", "value"}, 2};
static const capi::Signature<2> sig_set{"Headers.set", {"name", "value"}, 2};
static const capi::Signature<2> sig_add_to_instance{
    "Headers._add_to_instance", {"instance", "other"}, 2};

static PyObject* py_keys(PyObject* self, PyObject*) {
    return keys_body(self);
}
static PyObject* py_clone(PyObject* self, PyObject*) {
    return clone_body(self);
}
// Returns an iterator over the live list itself, so changes made while iterating are seen by it.
static PyObject* py_items(PyObject* self, PyObject*) {
    return PyObject_GetIter(list_of(self));
}

// METH_STATIC passes no instance, and both arguments are required.
static PyObject* add_to_instance_static(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_add_to_instance.parse(args, nargs, kwnames, a)) return nullptr;
    return add_to_instance(a[0], a[1]);
}

// Expands to the adapted function pointer followed by the flags, filling two fields of a
// PyMethodDef.
#define FAST(fn) capi::fastcall(fn), METH_FASTCALL | METH_KEYWORDS
static PyMethodDef headers_py_methods[] = {
    {"get", FAST((one_arg<sig_get, get_obj>)),
     PyDoc_STR("get($self, name)\n--\n\nThe values of every header with this name, as a tuple.")},
    {"get_tuples", FAST((one_arg<sig_get_tuples, get_tuples_obj>)),
     PyDoc_STR("get_tuples($self, name)\n--\n\nThe stored (name, value) tuples with this name.")},
    {"get_first", FAST((one_arg<sig_get_first, get_first_obj>)),
     PyDoc_STR(
         "get_first($self, key)\n--\n\nThe value of the first header with this name, or None.")},
    {"get_single", FAST((one_arg<sig_get_single, get_single_obj>)),
     PyDoc_STR("get_single($self, key)\n--\n\nThe value of the one header with this name.")},
    {"add", FAST((two_args<sig_add, add_obj>)),
     PyDoc_STR("add($self, name, value)\n--\n\nAppends a header.")},
    {"set", FAST((two_args<sig_set, set_obj>)),
     PyDoc_STR("set($self, name, value)\n--\n\nReplaces every header with this name by one.")},
    {"remove", FAST((one_arg<sig_remove, remove_obj>)),
     PyDoc_STR("remove($self, key)\n--\n\nRemoves every header with this name.")},
    {"contains", FAST((one_arg<sig_contains, contains_obj>)),
     PyDoc_STR("contains($self, key)\n--\n\nWhether a header with this name exists.")},
    {"merge", FAST((one_arg<sig_merge, merge_obj>)),
     PyDoc_STR("merge($self, values)\n--\n\nAppends (name, value) tuples as they are.")},
    {"update", FAST((one_arg<sig_update, update_body>)),
     PyDoc_STR("update($self, values)\n--\n\nSets every name of a dict to its value.")},
    {"add_many", FAST((one_arg<sig_add_many, add_many_body>)),
     PyDoc_STR("add_many($self, values)\n--\n\nAdds the headers of a list or a mapping.")},
    {"keys", py_keys, METH_NOARGS,
     PyDoc_STR("keys($self, /)\n--\n\nThe distinct stored names, in order.")},
    {"items", py_items, METH_NOARGS,
     PyDoc_STR("items($self, /)\n--\n\nThe stored (name, value) tuples, in order.")},
    {"clone", py_clone, METH_NOARGS,
     PyDoc_STR("clone($self, /)\n--\n\nA new Headers over a copy of the entries.")},
    {"_add_to_instance", capi::fastcall(add_to_instance_static),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     PyDoc_STR("_add_to_instance(instance, other)\n--\n\nAdds `other` to `instance`.")},
    {nullptr},
};
#undef FAST

// ---------------------------------------------------------------------------------------
// Protocols: h[name], h[name] = value, del h[name], name in h, iter(h). No len().

static PyObject* mp_subscript(PyObject* self, PyObject* key) {
    // With the built-in get, a missing name gives an empty tuple rather than KeyError.
    return get(self, key);
}

static int mp_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    // A null value means `del h[name]`. With the built-in remove, deleting a missing name does not
    // raise.
    return value ? set(self, key, value) : remove(self, key);
}

static int sq_contains(PyObject* self, PyObject* key) {
    return contains(self, key);
}

static PyMappingMethods headers_as_mapping = {
    .mp_subscript = mp_subscript,
    .mp_ass_subscript = mp_ass_subscript,
};

static PySequenceMethods headers_as_sequence = {
    .sq_contains = sq_contains,
};

// iter(h) yields the stored entry tuples, not the names.
static PyObject* headers_iter(PyObject* self) {
    return PyObject_GetIter(list_of(self));
}

// The list's format is wrapped in the output: an entry list [(b'a', b'1')] gives "<Headers [(b'a',
// b'1')]>".
static PyObject* headers_repr(PyObject* self) {
    Ref held = Ref::borrow(list_of(self));  // the entries' __repr__ may replace it
    Ref text = Ref::steal(PyObject_Format(held.get(), nullptr));
    return text ? PyUnicode_FromFormat("<Headers %U>", text.get()) : nullptr;
}

// ---------------------------------------------------------------------------------------
// The type.

static PyObject* alloc_headers(PyTypeObject* type, PyObject* list) {
    // tp_alloc zero-fills the object, so `values` is null until it is set below.
    auto* self = as_headers(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // The caller's list is adopted, not copied: later changes through either reference are seen by
    // both.
    self->values = Py_NewRef(list);
    return reinterpret_cast<PyObject*>(self);
}

PyObject* new_headers(PyObject* list) {
    return alloc_headers(&HeadersType, list);
}

static const capi::Signature<1> sig_new{"Headers", {"values"}, 0};

// Missing or None gives a fresh empty list. Otherwise the list check must pass. Either way the
// caller gets a new reference.
static PyObject* values_or_new_list(PyObject* values) {
    if (!values || values == Py_None) return PyList_New(0);
    if (!capi::check_arg(values, &PyList_Type, "values", false)) return nullptr;
    return Py_NewRef(values);
}

// Calls to the type go through here, bypassing tp_new and tp_init. Subclasses use headers_new and
// headers_init instead.
static PyObject* headers_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_new.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    Ref list = Ref::steal(values_or_new_list(a[0]));
    return list ? alloc_headers(reinterpret_cast<PyTypeObject*>(type), list.get()) : nullptr;
}

// Subclasses: tp_new makes an empty collection, tp_init adopts the argument.
static PyObject* headers_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The arguments are ignored here. headers_init adopts them, so __new__ alone gives an empty
    // collection.
    Ref list = Ref::steal(PyList_New(0));
    return list ? alloc_headers(type, list.get()) : nullptr;
}

static int headers_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!capi::parse_tuple_dict(sig_new, args, kwargs, a)) return -1;
    PyObject* list = values_or_new_list(a[0]);
    if (!list) return -1;
    // The old list is released only after the new one is stored. A scan in progress holds its own
    // reference to the old list.
    Py_XSETREF(as_headers(self)->values, list);
    return 0;
}

static int headers_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_headers(self)->values);
    return 0;
}

// After clearing, `values` is null, and the `values` getter reports it as None.
static int headers_clear(PyObject* self) {
    Py_CLEAR(as_headers(self)->values);
    return 0;
}

static void headers_dealloc(PyObject* self) {
    // Untracked before clearing so the collector never traverses a half-cleared object.
    PyObject_GC_UnTrack(self);
    headers_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* get_values(PyObject* self, void*) {
    // Returns the live entry list, not a copy.
    return Py_NewRef(capi::or_none(as_headers(self)->values));
}

static PyGetSetDef headers_getset[] = {
    {"values", get_values, nullptr, PyDoc_STR("The entry list of (name, value) tuples."), nullptr},
    {nullptr},
};

// clang-format off
PyTypeObject HeadersType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.headers.Headers",
    .tp_basicsize = sizeof(Headers),
    .tp_dealloc = headers_dealloc,
    .tp_repr = headers_repr,
    .tp_as_number = &headers_as_number,
    .tp_as_sequence = &headers_as_sequence,
    .tp_as_mapping = &headers_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Headers(values=None)\n--\n\n"
                        "Headers over a list of (name, value) tuples, looked up by name in any "
                        "letter case. The list is adopted, not copied."),
    .tp_traverse = headers_traverse,
    .tp_clear = headers_clear,
    .tp_iter = headers_iter,
    .tp_methods = headers_py_methods,
    .tp_getset = headers_getset,
    .tp_init = headers_init,
    .tp_new = headers_new,
    .tp_vectorcall = headers_vectorcall,
};
// clang-format on

}  // namespace tidewell::headers
