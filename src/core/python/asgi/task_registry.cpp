#include "core/python/asgi/task_registry.hpp"

#include "core/python/py_error.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py::asgi {
namespace {

// asyncio's WeakSet of tasks and the parts of it the stand-ins use. WeakSet never rebinds them
// (clear() and the in-place operators change them in place), and the set lives as long as asyncio.
struct Registry {
  PyObject* dict = nullptr;      // the WeakSet's instance dictionary
  PyObject* data = nullptr;      // set of weak references
  PyObject* pending = nullptr;   // _pending_removals: list
  PyObject* iterating = nullptr; // _iterating: set, non-empty while someone iterates
  PyObject* commit = nullptr;    // the bound _commit_removals
  PyObject* add = nullptr;       // the stand-in for add
  PyObject* remove = nullptr;    // the callback of each reference
  PyObject* s_add = nullptr;
};
Registry g_registry;
bool g_tried = false;
bool g_ready = false;

// WeakSet's _remove: a dead task's reference leaves the set, or waits in _pending_removals while an
// iteration is under way (the iteration's end commits the removals).
PyObject* remove_dead(PyObject*, PyObject* ref) {
  if (PySet_GET_SIZE(g_registry.iterating) > 0) {
    if (PyList_Append(g_registry.pending, ref) < 0) return nullptr;
  } else if (PySet_Discard(g_registry.data, ref) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// WeakSet.add: removals left pending by an iteration are committed first, then the item's weak
// reference (with the callback above) joins the set.
PyObject* add_task(PyObject*, PyObject* item) {
  if (PyList_GET_SIZE(g_registry.pending) > 0) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(g_registry.commit));
    if (!r) return nullptr;
  }
  PyRef ref = PyRef::steal(PyWeakref_NewRef(item, g_registry.remove));
  if (!ref || PySet_Add(g_registry.data, ref) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_add_def = {"add", add_task, METH_O, nullptr};
PyMethodDef g_remove_def = {"_remove", remove_dead, METH_O, nullptr};

// The instance dictionary's entry `name`, when it has exactly `type`; null otherwise (no error).
PyObject* part(PyObject* dict, const char* name, PyTypeObject* type) {
  PyObject* v = PyDict_GetItemString(dict, name);
  return v && Py_IS_TYPE(v, type) ? v : nullptr;
}

bool find_registry() {
  PyRef tasks = PyRef::steal(PyImport_ImportModule("asyncio.tasks"));
  PyRef weakref = tasks ? PyRef::steal(PyImport_ImportModule("weakref")) : PyRef();
  PyRef weak_set = weakref ? PyRef::steal(PyObject_GetAttrString(weakref, "WeakSet")) : PyRef();
  if (!weak_set) return false;
  // Where asyncio keeps its pending tasks: _all_tasks before 3.12, _scheduled_tasks from it.
#if PY_VERSION_HEX < 0x030C0000
  PyRef registry = PyRef::steal(PyObject_GetAttrString(tasks, "_all_tasks"));
#else
  PyRef registry = PyRef::steal(PyObject_GetAttrString(tasks, "_scheduled_tasks"));
#endif
  if (!registry || Py_TYPE(registry.get()) != reinterpret_cast<PyTypeObject*>(weak_set.get())) return false;
  PyRef dict = PyRef::steal(PyObject_GenericGetDict(registry, nullptr));
  if (!dict || PyDict_GetItemString(dict, "add")) return false;
  Registry r;
  r.data = part(dict, "data", &PySet_Type);
  r.pending = part(dict, "_pending_removals", &PyList_Type);
  r.iterating = part(dict, "_iterating", &PySet_Type);
  if (!r.data || !r.pending || !r.iterating) return false;
  PyRef commit = PyRef::steal(PyObject_GetAttrString(registry, "_commit_removals"));
  PyRef s_add = PyRef::steal(PyUnicode_InternFromString("add"));
  PyRef add = PyRef::steal(PyCFunction_New(&g_add_def, nullptr));
  PyRef remove = PyRef::steal(PyCFunction_New(&g_remove_def, nullptr));
  if (!commit || !s_add || !add || !remove) return false;
  // Kept for the life of the process, as asyncio keeps the set.
  r.commit = commit.release();
  r.s_add = s_add.release();
  r.add = add.release();
  r.remove = remove.release();
  r.dict = dict.release();
  Py_INCREF(r.data);
  Py_INCREF(r.pending);
  Py_INCREF(r.iterating);
  g_registry = r;
  return true;
}

}  // namespace

bool ready_task_registry() noexcept {
  if (!g_tried) {
    g_tried = true;
    g_ready = find_registry();
    PyErr_Clear();
  }
  return g_ready;
}

FastTaskRegistration::FastTaskRegistration() noexcept {
  if (!g_ready) return;
  // An `add` someone put on the instance since is left in place.
  if (PyDict_GetItemWithError(g_registry.dict, g_registry.s_add) || PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  active_ = PyDict_SetItem(g_registry.dict, g_registry.s_add, g_registry.add) == 0;
  if (!active_) PyErr_Clear();
}

FastTaskRegistration::~FastTaskRegistration() {
  if (active_) keeping_error([] { PyDict_DelItem(g_registry.dict, g_registry.s_add); });
}

}  // namespace mervane::py::asgi
