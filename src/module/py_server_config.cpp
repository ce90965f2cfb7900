/*
 * Converts constructor arguments, property writes and TOML files into a C++ configuration record
 * held inside a Python object, and back. Parameter and property tables drive it: each entry
 * carries a member pointer that std::visit resolves to the field's type, so one generic body
 * serves every field. New objects come either from Python through argument matching or from C++
 * with a finished record. Operations on an existing object go through its use counter before
 * touching the record.
 */
#include "module/py_server_config.hpp"

#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/config/flat_toml.hpp"
#include "core/config/validation.hpp"
#include "module/config_params.hpp"

namespace mervane::module {
namespace {

// Python allocates this as raw memory, so both C++ members are built by placement new after
// tp_alloc and destroyed by hand in config_dealloc.
struct ConfigObject {
  PyObject_HEAD
  ServerConfig record;
  UseCounter use;
};

ConfigObject* as_config(PyObject* o) { return reinterpret_cast<ConfigObject*>(o); }

PyTypeObject g_type;

// PyArg_ParseTupleAndKeywords is variadic and needs one output pointer per "O" in the format; the
// index pack expands to &values[0], &values[1] and so on. The stored pointers are borrowed
// references.
template <std::size_t... I>
bool match_arguments(PyObject* args, PyObject* kwargs, const char* format, char** keywords,
                     std::array<PyObject*, kConfigKeyCount>& values, std::index_sequence<I...>) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &values[I]...) != 0;
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ServerConfig record = python_default_config();
  // Conversion comes before allocation, so a bad argument leaves no object whose members were
  // never constructed for config_dealloc to destroy.
  if (!config_from_arguments(args, kwargs, "ServerConfig.__new__", record)) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  new (&as_config(o)->record) ServerConfig(std::move(record));
  new (&as_config(o)->use) UseCounter();
  return o;
}

void config_dealloc(PyObject* self) {
  // The members must be destroyed before tp_free gives back the memory they live in.
  as_config(self)->record.~ServerConfig();
  as_config(self)->use.~UseCounter();
  Py_TYPE(self)->tp_free(self);
}

// ---- properties ---------------------------------------------------------------------------------

PyObject* get_property(PyObject* self, void* closure) {
  const auto& prop = *static_cast<const ConfigProperty*>(closure);
  ReadUse use(as_config(self)->use);
  if (!use.ok()) return nullptr;
  const ServerConfig& c = as_config(self)->record;
  // The visitor is compiled once per member pointer type, which selects the field_to_py conversion
  // at compile time.
  return std::visit([&](auto member) { return field_to_py(c.*member); }, prop.field);
}

// Converts first and only then takes the object, so that Python code run by the conversion
// (__index__, iterating a sequence) may use the same object.
int set_property(PyObject* self, PyObject* value, void* closure) {
  const auto& prop = *static_cast<const ConfigProperty*>(closure);
  // Python calls the setter with a null value for `del config.name`.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  return std::visit(
      [&](auto member) {
        using M = std::remove_cvref_t<decltype(as_config(self)->record.*member)>;
        // Converting into a temporary leaves the record unchanged when the value is rejected.
        M converted{};
        if (!field_from_py(value, converted)) {
          if constexpr (!kSelfPrefixed<M>) prefix_type_error(prop.name);
          return -1;
        }
        // Exclusive use covers just the final move, which runs after all conversion code has
        // returned.
        ExclusiveUse use(as_config(self)->use);
        if (!use.ok()) return -1;
        as_config(self)->record.*member = std::move(converted);
        return 0;
      },
      prop.field);
}

// ---- methods ------------------------------------------------------------------------------------

PyObject* config_repr(PyObject* self) {
  ReadUse use(as_config(self)->use);
  if (!use.ok()) return nullptr;
  const ServerConfig& c = as_config(self)->record;
  // `workers` shows the resolved count, the same number get_worker_count returns, rather than the
  // stored setting.
  const std::string text = "ServerConfig(host='" + c.host + "', port=" + std::to_string(c.port) +
                           ", workers=" + std::to_string(resolved_worker_count(c)) +
                           ", worker_class=" + std::string(to_string(c.worker_class)) + ")";
  return text_to_py(text);
}

PyObject* config_validate(PyObject* self, PyObject*) {
  ReadUse use(as_config(self)->use);
  if (!use.ok()) return nullptr;
  if (auto valid = ensure_valid_config(as_config(self)->record); !valid)
    return raise(PyExc_ValueError, valid.error().to_string());
  Py_RETURN_NONE;
}

// The `path` argument of from_toml and to_toml.
bool path_argument(PyObject* args, PyObject* kwargs, const char* format, std::string& path) {
  // The format's part after the colon names the method in argument errors; `value` is borrowed, so
  // it needs no release.
  static const char* keywords[] = {"path", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) return false;
  if (to_text(value, path)) return true;
  prefix_type_error("path");
  return false;
}

PyObject* config_error(const ServerError& e) { return raise(PyExc_OSError, e.to_string()); }

PyObject* config_from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!path_argument(args, kwargs, "O:from_toml", path)) return nullptr;
  auto loaded = load_flat_config_file(path);
  if (!loaded) return config_error(loaded.error());
  // The path is moved only after loading has finished with it, and the new object then remembers
  // which file it came from.
  loaded->config_path = std::move(path);
  return new_server_config(std::move(*loaded));
}

PyObject* config_to_toml(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The read use is held from before the path conversion until the file is written, so a property
  // write cannot change the record in between.
  ReadUse use(as_config(self)->use);
  if (!use.ok()) return nullptr;
  std::string path;
  if (!path_argument(args, kwargs, "O:to_toml", path)) return nullptr;
  if (auto saved = save_flat_config_file(as_config(self)->record, path); !saved) return config_error(saved.error());
  Py_RETURN_NONE;
}

PyObject* config_worker_count(PyObject* self, PyObject*) {
  ReadUse use(as_config(self)->use);
  if (!use.ok()) return nullptr;
  return PyLong_FromUnsignedLongLong(resolved_worker_count(as_config(self)->record));
}

// METH_STATIC lets from_toml be called on the class without an instance. The text before "--" in a
// doc string is what Python exposes as the signature.
PyMethodDef kMethods[] = {
    {"validate", config_validate, METH_NOARGS, nullptr},
    {"from_toml", keywords_method(config_from_toml), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_toml(path)\n--\n\n"},
    {"to_toml", keywords_method(config_to_toml), METH_VARARGS | METH_KEYWORDS, "to_toml($self, /, path)\n--\n\n"},
    {"get_worker_count", config_worker_count, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Arguments are applied one at a time, so after a failure `out` may already hold the earlier ones;
// config_new discards its record in that case.
bool config_from_arguments(PyObject* args, PyObject* kwargs, std::string_view function, ServerConfig& out) {
  const std::vector<ConfigParam>& params = constructor_params();
  // Built once; the pointers refer to the names inside the parameter list, and the null entry ends
  // the array as the parser requires.
  static const std::vector<char*> keywords = [&] {
    std::vector<char*> k;
    for (const ConfigParam& p : params) k.push_back(const_cast<char*>(p.name.c_str()));
    k.push_back(nullptr);
    return k;
  }();
  std::string format;
  // The first optional parameter inserts the bar: one required and two optional ones give "O|OO",
  // then ":" and the function name. Everything after the bar is optional to the parser, so
  // required parameters must come first in the list.
  for (const ConfigParam& p : params) format += p.required ? "O" : (format.find('|') == std::string::npos ? "|O" : "O");
  format += ':';
  format += function;

  // Starts as all nulls, so an omitted optional argument stays null and the loop below keeps its
  // default.
  std::array<PyObject*, kConfigKeyCount> values{};
  if (!match_arguments(args, kwargs, format.c_str(), const_cast<char**>(keywords.data()), values,
                       std::make_index_sequence<kConfigKeyCount>{}))
    return false;

  for (std::size_t i = 0; i < params.size(); ++i) {
    const ConfigParam& p = params[i];
    PyObject* value = values[i];
    if (value == nullptr) continue;
    const bool ok = std::visit(
        [&](auto member) {
          using M = std::remove_cvref_t<decltype(out.*member)>;
          // None stands for the default, except where a value is required.
          if (value == Py_None && !p.required && !kSelfPrefixed<M>) return true;
          M converted{};
          if (!field_from_py(value, converted, p.u32_argument ? Width::U32 : Width::Field)) {
            if constexpr (!kSelfPrefixed<M>) prefix_type_error(p.name);
            return false;
          }
          out.*member = std::move(converted);
          return true;
        },
        p.field);
    if (!ok) return false;
  }
  return true;
}


PyObject* server_config_class() {
  // Static because the type keeps a pointer to this array. Each entry's closure is the property's
  // own table entry, which is how the shared getter and setter know their field.
  static std::vector<PyGetSetDef> getset = [] {
    std::vector<PyGetSetDef> defs;
    for (const ConfigProperty& p : config_properties())
      defs.push_back({p.name.c_str(), get_property, set_property, nullptr, const_cast<ConfigProperty*>(&p)});
    defs.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return defs;
  }();
  static const std::string doc = "ServerConfig" + constructor_signature() + "\n--\n\n";
  return ready_class(g_type, "mervane._mervane.ServerConfig", sizeof(ConfigObject), config_dealloc, doc.c_str(),
                     [](PyTypeObject& t) {
                       // Permits Python subclasses; config_new therefore allocates through the
                       // type it is given, not through g_type.
                       t.tp_flags |= Py_TPFLAGS_BASETYPE;
                       t.tp_new = config_new;
                       t.tp_repr = config_repr;
                       t.tp_methods = kMethods;
                       t.tp_getset = getset.data();
                     });
}

// Skips argument matching and takes over a finished record. The type must already have been made
// ready by server_config_class(), since tp_alloc is read from it.
PyObject* new_server_config(ServerConfig record) {
  PyObject* o = g_type.tp_alloc(&g_type, 0);
  if (o == nullptr) return nullptr;
  new (&as_config(o)->record) ServerConfig(std::move(record));
  new (&as_config(o)->use) UseCounter();
  return o;
}

// Instances of subclasses count too. The two accessors below cast without checking, so call this
// first for an unknown object.
bool is_server_config(PyObject* o) { return PyObject_TypeCheck(o, &g_type); }
ServerConfig& config_record(PyObject* o) { return as_config(o)->record; }
UseCounter& config_use(PyObject* o) { return as_config(o)->use; }

}  // namespace mervane::module
