#include "core/python/asgi/callback_scheduler.hpp"

#include "core/asgi/switches.hpp"

namespace mervane::py::asgi {

std::shared_ptr<CallbackScheduler> init_callback_scheduler(PyObject* loop) {
  auto s = std::make_shared<CallbackScheduler>();
  s->call_soon = PyRef::steal(PyObject_GetAttrString(loop, "call_soon"));
  if (!s->call_soon) return nullptr;
  s->send_value = PyRef::borrow(Py_None);
  s->fast_capi = mervane::asgi::fast_capi();
  return s;
}

Result<std::shared_ptr<mervane::asgi::DispatchLane>> create_callback_lane(PyRef, std::shared_ptr<LoopHandles>,
                                                                          PyObject*,
                                                                          std::shared_ptr<CallbackScheduler> scheduler) {
  if (!scheduler) return fail(ServerError::runtime_error("Callback scheduler is not initialized"));
  return fail(ServerError::runtime_error("Callback scheduler is not initialized"));
}

}  // namespace mervane::py::asgi
