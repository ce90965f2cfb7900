#include "core/python/py_context.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace mervane::py {
namespace {

struct Context {
  std::shared_mutex mutex;
  std::map<std::string, PyRef, std::less<>> objects;
};

// Never destroyed: objects in it may only be released while the interpreter is alive.
Context& context() {
  static Context* ctx = new Context();
  return *ctx;
}

}  // namespace

void py_context_put(std::string_view name, PyRef obj) {
  PyRef old;
  {
    std::unique_lock lock(context().mutex);
    auto [it, inserted] = context().objects.try_emplace(std::string(name));
    old = std::exchange(it->second, std::move(obj));
  }
  // `old` is released here, outside the lock: its release may run Python code.
}

PyRef py_context_get(std::string_view name) {
  std::shared_lock lock(context().mutex);
  auto it = context().objects.find(name);
  if (it == context().objects.end()) return {};
  return it->second.clone();
}

}  // namespace mervane::py
