/*
 * Provides the two native Python objects the adapter hands to a WSGI application: the
 * start_response callable and the wsgi.input reader. start_response sends nothing itself; it
 * records status, headers and write() pieces in C++ members that the adapter reads back through
 * accessors once the application has returned. The input reader serves bytes from a body held in
 * memory or pulls them step by step from a StreamedBody, releasing the interpreter lock while it
 * waits. That StreamedBody is shared with the adapter, which detaches it when the response is
 * over, so later reads see an ended body. Everything else here runs with the interpreter lock
 * held.
 */
#include "core/python/wsgi/wsgi_objects.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/python/gil.hpp"

namespace mervane::py {
namespace {

// --- shared argument helpers ------------------------------------------------------------------

// Finds the single optional argument `name` given positionally or by keyword. Returns false with
// TypeError set on any other shape.
bool one_optional_arg(const char* fn, const char* name, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** out) {
  *out = Py_None;
  // `args` holds the positional values first and then the keyword values, in the order of
  // `kwnames`. `*out` is a borrowed reference, valid for the duration of the call.
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (%zd given)", fn, nargs);
    return false;
  }
  if (nargs == 1) *out = args[0];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    // A keyword is refused even under the right name when the value was already given by position:
    // read(5, size=6) has nargs 1 and fails here.
    if (nargs == 1 || PyUnicode_CompareWithASCIIString(key, name) != 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
      return false;
    }
    *out = args[nargs + i];
  }
  return true;
}

// None or a negative value: -1 (no limit). Raises TypeError naming the argument for other types.
bool size_arg(PyObject* obj, const char* name, long long* out) {
  if (obj == Py_None) {
    *out = -1;
    return true;
  }
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer or None, not %.100s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  // An int that does not fit returns -1 with `overflow` set and no exception, so it passes this
  // test and is clamped below: 2**70 becomes LLONG_MAX, -2**70 becomes -1.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow > 0) v = LLONG_MAX;
  if (overflow < 0 || v < 0) v = -1;
  *out = v;
  return true;
}

// A str holding only latin-1 characters, viewed as its bytes ("bytes-as-unicode", PEP 3333).
bool latin1_view(PyObject* s, const char* what, std::string& out) {
  if (!PyUnicode_Check(s)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(s)->tp_name);
    return false;
  }
  // CPython stores a str in the narrowest kind that fits its widest character, so the one-byte
  // kind means that no character is above U+00FF. Each stored byte is then the character's latin-1
  // code: U+00E9 gives the byte 0xE9.
  if (PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) {
    PyErr_Format(PyExc_TypeError, "%s must contain latin-1 characters only", what);
    return false;
  }
  out.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
  return true;
}

// --- StartResponse --------------------------------------------------------------------------

struct StartResponseObject {
  // The object header has to come first, since the code casts between PyObject* and this struct.
  // The C++ members below it are constructed by new_start_response and destroyed by hand in the
  // dealloc function.
  PyObject_HEAD
  vectorcallfunc vectorcall;
  StartResponseState state;
  // Pieces passed to write(), in call order. The adapter moves them out after the application
  // returns and places them ahead of the returned body.
  std::vector<Bytes> written;
};

PyObject* start_response_write(PyObject* self, PyObject* data) {
  auto* sr = reinterpret_cast<StartResponseObject*>(self);
  if (!PyBytes_Check(data)) {
    PyErr_Format(PyExc_TypeError, "write() argument must be bytes, not %.100s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  // The write callable exists only after a successful start_response, which sets `called` before
  // creating it.
  if (!sr->state.called) {
    PyErr_SetString(PyExc_RuntimeError, "write() called before start_response");
    return nullptr;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(data);
  // Empty data is accepted but not stored: the body reader in the adapter signals the end of the
  // body with an empty piece, so an empty entry would cut the response short.
  if (n > 0) sr->written.push_back(Bytes::copy_of({PyBytes_AS_STRING(data), static_cast<std::size_t>(n)}));
  Py_RETURN_NONE;
}

// Needs static storage, because the function objects made from it keep a pointer to it.
PyMethodDef kWriteDef = {"write", start_response_write, METH_O, "Write response body bytes."};

// Parses and checks everything into locals and changes `state` only at the end, so a call that
// raises leaves an earlier recorded status and header list as they were.
PyObject* start_response_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* sr = reinterpret_cast<StartResponseObject*>(self);
  // `nargsf` can carry a flag bit beside the count; the macro strips it.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Null marks a required argument not yet given, while exc_info starts at its default None.
  PyObject* params[3] = {nullptr, nullptr, Py_None};
  static const char* const kNames[3] = {"status", "headers", "exc_info"};
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "start_response() takes at most 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) params[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int slot = -1;
    for (int j = 0; j < 3; ++j) {
      if (PyUnicode_CompareWithASCIIString(key, kNames[j]) == 0) slot = j;
    }
    // Slots below `nargs` were filled by position. start_response("200 OK", [], status="x") has
    // nargs 2 and slot 0, so it is refused as repeated.
    if (slot < 0 || slot < nargs) {
      PyErr_Format(PyExc_TypeError, "start_response() got an unexpected or repeated argument '%U'", key);
      return nullptr;
    }
    params[slot] = args[nargs + k];
  }
  if (params[0] == nullptr || params[1] == nullptr) {
    PyErr_SetString(PyExc_TypeError, "start_response() missing required argument 'status' or 'headers'");
    return nullptr;
  }
  const bool has_exc_info = params[2] != Py_None;

  std::string status;
  if (!latin1_view(params[0], "status", status)) return nullptr;
  PyObject* headers = params[1];
  // str and bytes are sequences too, so they are excluded by name; otherwise an empty one would
  // pass as an empty header list.
  if (PyUnicode_Check(headers) || PyBytes_Check(headers) || !PySequence_Check(headers)) {
    PyErr_Format(PyExc_TypeError, "headers must be a list of (name, value) tuples, not %.100s",
                 Py_TYPE(headers)->tp_name);
    return nullptr;
  }
  // Gives a new reference to the list or tuple itself, or to a list built from another sequence,
  // so that the items can be read by index.
  PyRef seq = PyRef::steal(PySequence_Fast(headers, "headers must be a list of (name, value) tuples"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_TypeError, "headers must be a list of (name, value) tuples");
      return nullptr;
    }
    auto& pair = pairs.emplace_back();
    if (!latin1_view(PyTuple_GET_ITEM(item, 0), "headers: header name", pair.first) ||
        !latin1_view(PyTuple_GET_ITEM(item, 1), "headers: header value", pair.second))
      return nullptr;
  }

  // Tested after the arguments, so a malformed second call raises TypeError rather than this
  // error. exc_info is only compared with None; its contents are not looked at.
  if (sr->state.called && !has_exc_info) {
    PyErr_SetString(PyExc_RuntimeError, "start_response called twice");
    return nullptr;
  }
  // With exc_info (PEP 3333) an application replaces the status and headers after an error.
  // Nothing has been sent before the application returns, so the replacement always applies.
  sr->state.called = true;
  sr->state.status = std::move(status);
  sr->state.headers = std::move(pairs);
  // The returned function holds a reference to this object, so `written` stays valid for as long
  // as the application keeps the write callable.
  return PyCFunction_New(&kWriteDef, self);
}

// Each instance of a heap type owns a reference to its type. The type is read before the memory is
// freed and released last, since tp_free is reached through it.
void start_response_dealloc(PyObject* self) {
  auto* sr = reinterpret_cast<StartResponseObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  sr->state.~StartResponseState();
  sr->written.~vector();
  type->tp_free(self);
  Py_DECREF(type);
}

// This specially named member tells PyType_FromSpec where the vectorcall pointer lies in the
// object; the HAVE_VECTORCALL flag depends on that offset. Callers using tp_call reach the same
// function through PyVectorcall_Call.
PyMemberDef kStartResponseMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(StartResponseObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kStartResponseSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(start_response_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, kStartResponseMembers},
    {Py_tp_doc, const_cast<char*>("start_response(status, headers, exc_info=None)")},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would skip the placement
// construction of its C++ members.
PyType_Spec kStartResponseSpec = {
    "mervane._mervane.StartResponse", sizeof(StartResponseObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION, kStartResponseSlots};

// --- WsgiInput -------------------------------------------------------------------------------

// How much of a streamed body one read from the connection asks for at least.
constexpr std::size_t kInputStep = 64 * 1024;

// The body is either read before the call (`body`, the bytes from `pos` not yet returned) or
// still arriving (`stream`): then `buffer` holds what was read from it and not yet returned, from
// `pos` on.
struct WsgiInputObject {
  PyObject_HEAD
  Bytes body;
  // Index of the next byte to return, in `body` or in `buffer` depending on the mode. It must
  // never pass the end of that storage, or substr() in avail() would throw.
  std::size_t pos;
  std::shared_ptr<StreamedBody> stream;
  std::string buffer;
  std::string error;  // why the streamed body broke off; raised again by every later read
  bool eof;           // nothing more will come
  bool busy;          // a read from the connection is under way (the interpreter lock released)
};

// The view points into the object's own storage and is invalidated by pull(), which moves and may
// reallocate the buffer, so callers fetch it again after each pull.
std::string_view avail(const WsgiInputObject* in) {
  return (in->stream ? std::string_view(in->buffer) : in->body.view()).substr(in->pos);
}

// `n` must not exceed avail().size(). The position advances only once the bytes object exists, so
// a failed allocation consumes nothing.
PyObject* take(WsgiInputObject* in, std::size_t n) {
  PyObject* out = PyBytes_FromStringAndSize(avail(in).data(), static_cast<Py_ssize_t>(n));
  if (out != nullptr) in->pos += n;
  return out;
}

// Reads more of a streamed body into the buffer (at least one byte, up to max(want, kInputStep)),
// with the interpreter lock released, unless the body is over. False with OSError set when the
// body broke off; RuntimeError when another thread is reading the same object.
// A body that broke off raises on every read after, also where bytes from before are left.
bool broken(const WsgiInputObject* in) {
  if (in->error.empty()) return false;
  PyErr_SetString(PyExc_OSError, in->error.c_str());
  return true;
}

// True means "no error", not "bytes arrived": callers loop and look at `eof` and avail() again.
bool pull(WsgiInputObject* in, std::size_t want) {
  if (in->eof) return true;
  if (in->busy) {
    PyErr_SetString(PyExc_RuntimeError, "wsgi.input is being read by another thread");
    return false;
  }
  // Discards what was already returned so the buffer does not grow with the whole body. With 100
  // bytes and pos 60, 40 are kept at the front; a read of 1000 then leaves 1040.
  in->buffer.erase(0, in->pos);
  in->pos = 0;
  const std::size_t held = in->buffer.size();
  // The minimum also keeps the request from being empty when `want` is 0, as an empty read would
  // return 0 and be taken for the end.
  const std::size_t step = std::max(want, kInputStep);
  Result<std::size_t> got = std::size_t{0};
  // Set before the interpreter lock is released and cleared after it is held again, so another
  // Python thread entering pull() in between sees it.
  in->busy = true;
  // Grows the string without first filling the new space with zeros. The callback returns the
  // final length, which on a failed read is `held`.
  in->buffer.resize_and_overwrite(held + step, [&](char* p, std::size_t) {
    GilRelease unlocked;
    got = in->stream->read({p + held, step});
    return held + (got ? *got : 0);
  });
  in->busy = false;
  if (!got) {
    // The text is kept for broken() to raise again, and `eof` stops further reads from the
    // connection.
    in->error = got.error().to_string();
    in->eof = true;
    PyErr_SetString(PyExc_OSError, in->error.c_str());
    return false;
  }
  // Zero bytes is the end of the body; a detached StreamedBody answers the same way.
  if (*got == 0) in->eof = true;
  return true;
}

// Returns up to and including the next newline, at most `size` bytes when that is positive, or
// what is left at the end. A negative `size` means no limit; an empty result with a nonzero `size`
// means the body is over.
PyObject* read_line(WsgiInputObject* in, long long size) {
  if (broken(in)) return nullptr;
  if (size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  // Bytes from `pos` on already searched, so a long line is not rescanned after each pull. It
  // survives the pull because unread bytes keep their order: with "ab" held and "c\nd" arriving,
  // the search resumes at index 2, finds the newline at 3 and returns 4 bytes.
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view a = avail(in);
    std::size_t limit = a.size();
    if (size > 0 && static_cast<unsigned long long>(size) < limit) limit = static_cast<std::size_t>(size);
    const void* nl = limit > scanned ? std::memchr(a.data() + scanned, '\n', limit - scanned) : nullptr;
    if (nl) return take(in, static_cast<std::size_t>(static_cast<const char*>(nl) - a.data()) + 1);
    // No newline within `limit`: stop if `size` cut the search short, if exactly `size` bytes are
    // held, or if nothing more will come. Otherwise the line may go on in bytes not yet received.
    if (limit < a.size() || (size > 0 && limit == static_cast<std::size_t>(size)) || in->eof)
      return take(in, limit);
    scanned = limit;
    if (!pull(in, 0)) return nullptr;
  }
}

PyObject* input_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* in = reinterpret_cast<WsgiInputObject*>(self);
  PyObject* arg = nullptr;
  long long size = -1;
  if (!one_optional_arg("read", "size", args, nargs, kwnames, &arg) || !size_arg(arg, "size", &size)) return nullptr;
  if (broken(in)) return nullptr;
  // read(n) returns n bytes unless the body ends first; read() all that is left.
  while (!in->eof && (size < 0 || avail(in).size() < static_cast<unsigned long long>(size))) {
    const std::size_t have = avail(in).size();
    // Asks for the missing part only: size 100 with 30 held wants 70, which pull() raises to its
    // minimum step. For read() to the end the amount is unknown, so 0 leaves the step to pull().
    if (!pull(in, size < 0 ? 0 : static_cast<std::size_t>(size) - have)) return nullptr;
  }
  // A pull can bring more than was asked for; the surplus stays in the buffer for the next call.
  std::size_t n = avail(in).size();
  if (size >= 0 && static_cast<unsigned long long>(size) < n) n = static_cast<std::size_t>(size);
  return take(in, n);
}

PyObject* input_readline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg = nullptr;
  long long size = -1;
  if (!one_optional_arg("readline", "size", args, nargs, kwnames, &arg) || !size_arg(arg, "size", &size))
    return nullptr;
  return read_line(reinterpret_cast<WsgiInputObject*>(self), size);
}

PyObject* input_readlines(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* in = reinterpret_cast<WsgiInputObject*>(self);
  PyObject* arg = nullptr;
  long long hint = -1;
  if (!one_optional_arg("readlines", "hint", args, nargs, kwnames, &arg) || !size_arg(arg, "hint", &hint))
    return nullptr;
  PyRef lines = PyRef::steal(PyList_New(0));
  if (!lines) return nullptr;
  unsigned long long total = 0;
  for (;;) {
    PyRef line = PyRef::steal(read_line(in, -1));
    if (!line) return nullptr;
    // A blank line still holds its newline, so a length of zero can only mean the end.
    if (PyBytes_GET_SIZE(line.get()) == 0) break;
    total += static_cast<unsigned long long>(PyBytes_GET_SIZE(line.get()));
    if (PyList_Append(lines, line) != 0) return nullptr;
    // The hint is checked after a whole line is added, so the total may exceed it: with 4-byte
    // lines and a hint of 6, two lines (8 bytes) are returned.
    if (hint >= 0 && total >= static_cast<unsigned long long>(hint)) break;
  }
  return lines.release();
}

// Iteration yields lines, as PEP 3333 requires of wsgi.input.
PyObject* input_iternext(PyObject* self) {
  PyObject* line = read_line(reinterpret_cast<WsgiInputObject*>(self), -1);
  if (line && PyBytes_GET_SIZE(line) == 0) Py_CLEAR(line);  // StopIteration
  return line;
}

// Counterpart of make_input: each member constructed there with placement new must be destroyed
// here, so a new C++ member needs a line in both.
void input_dealloc(PyObject* self) {
  auto* in = reinterpret_cast<WsgiInputObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  in->body.~Bytes();
  in->stream.~shared_ptr();
  in->buffer.~basic_string();
  in->error.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

// The detour through void (*)() makes the cast to PyCFunction explicit, as these functions take
// four parameters. The flags must match that signature, because the interpreter picks the calling
// convention from them.
PyMethodDef kInputMethods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(input_read)), METH_FASTCALL | METH_KEYWORDS,
     "read(size=None) -> bytes"},
    {"readline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(input_readline)),
     METH_FASTCALL | METH_KEYWORDS, "readline(size=None) -> bytes"},
    {"readlines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(input_readlines)),
     METH_FASTCALL | METH_KEYWORDS, "readlines(hint=None) -> list of bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// The object is its own iterator, so a for loop and the read methods advance the same position.
PyType_Slot kInputSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(input_dealloc)},
    {Py_tp_methods, kInputMethods},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(input_iternext)},
    {Py_tp_doc, const_cast<char*>("The request body stream (wsgi.input).")},
    {0, nullptr},
};

PyType_Spec kInputSpec = {"mervane._mervane.WsgiInput", sizeof(WsgiInputObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kInputSlots};

// Type objects, created on first use (under the lock) and kept for the process.
PyTypeObject* type_from(PyType_Spec* spec, PyTypeObject** slot) {
  // A failed creation leaves the slot null with the Python error set, so the next call tries
  // again.
  if (*slot == nullptr) *slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  return *slot;
}
PyTypeObject* g_start_response_type = nullptr;
PyTypeObject* g_input_type = nullptr;

}  // namespace

PyRef new_start_response() {
  PyTypeObject* type = type_from(&kStartResponseSpec, &g_start_response_type);
  if (type == nullptr) return {};
  // Only the object header is initialized by this call. All other members must be set before the
  // object can be released, as its dealloc function runs their destructors unconditionally.
  auto* obj = PyObject_New(StartResponseObject, type);
  if (obj == nullptr) return {};
  obj->vectorcall = start_response_call;
  new (&obj->state) StartResponseState();
  new (&obj->written) std::vector<Bytes>();
  return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

// The cast is unchecked: `obj` must come from new_start_response. The reference lives as long as
// the object and shows later changes, which lets collect_body notice a start_response made lazily
// from a generator.
StartResponseState& start_response_state(PyObject* obj) {
  return reinterpret_cast<StartResponseObject*>(obj)->state;
}

std::vector<Bytes>& start_response_written(PyObject* obj) {
  return reinterpret_cast<StartResponseObject*>(obj)->written;
}

namespace {

PyRef make_input(Bytes body, std::shared_ptr<StreamedBody> stream) {
  PyTypeObject* type = type_from(&kInputSpec, &g_input_type);
  if (type == nullptr) return {};
  auto* obj = PyObject_New(WsgiInputObject, type);
  if (obj == nullptr) return {};
  new (&obj->body) Bytes(std::move(body));
  obj->pos = 0;
  // Must precede the move of `stream` below: afterwards the pointer is null and a streamed body
  // would count as already ended. A body held in memory starts at `eof`, so pull() never touches
  // its null stream.
  obj->eof = !stream;
  new (&obj->stream) std::shared_ptr<StreamedBody>(std::move(stream));
  new (&obj->buffer) std::string();
  new (&obj->error) std::string();
  obj->busy = false;
  return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

}  // namespace

PyRef new_wsgi_input(Bytes body) { return make_input(std::move(body), nullptr); }

// The caller keeps its own share of the stream, through which it can detach the reader while the
// application still holds this object.
PyRef new_wsgi_input(std::shared_ptr<StreamedBody> stream) { return make_input(Bytes(), std::move(stream)); }

// The mutex is held for the whole read, so detach() cannot drop the reader in the middle of one.
Result<std::size_t> StreamedBody::read(std::span<char> out) {
  std::lock_guard lk(mutex_);
  if (!reader_) return std::size_t{0};
  return reader_->read(out);
}

// Call with the interpreter lock held. It waits for a read under way to finish, so once it returns
// no read is using the reader and later ones return 0.
void StreamedBody::detach() {
  // Declared before the mutex guard so that it is destroyed after it: the mutex is free again
  // before this thread waits to retake the interpreter lock.
  GilRelease unlocked;  // a read under way holds the lock, and wants the interpreter lock after
  std::lock_guard lk(mutex_);
  reader_ = nullptr;
}

}  // namespace mervane::py
