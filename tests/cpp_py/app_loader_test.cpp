/*
 * Imports applications from the fixture directory into an embedded interpreter and checks the
 * search path, the error kinds and the protocol check. Most cases share a table in which an
 * expected kind of Custom marks an application that must load. Results are read through the C API,
 * which needs the GIL, so a test takes it before it touches Python objects.
 */
#include "core/python/app_loader.hpp"

#include <gtest/gtest.h>

#include "core/python/gil.hpp"
#include "core/python/py_context.hpp"
#include "py_support.hpp"

namespace mervane::py {
namespace {

ServerConfig loader_config(const char* module, const char* callable, ProtocolType protocol = ProtocolType::Wsgi) {
  ServerConfig c;
  c.app_module = module;
  c.app_callable = callable;
  c.protocol = protocol;
  c.pythonpath = {MERVANE_PY_FIXTURES};
  return c;
}

TEST(AppLoader, PythonPathOrderAndNamedObjects) {
  ServerConfig c = loader_config("loader_apps", "plain");
  c.pythonpath = {"/nonexistent/a", "/nonexistent/b", MERVANE_PY_FIXTURES};
  auto app = import_application(c);
  ASSERT_TRUE(app) << app.error().to_string();
  // Declared before the Python references below, so they are released while the GIL is still held.
  GilGuard gil;
  // ".", then the configured entries last first.
  PyRef head = test::eval_python("__import__('sys').path[:4]");
  ASSERT_TRUE(head);
  PyRef expected = test::eval_python(
      ("['.', '" + std::string(MERVANE_PY_FIXTURES) + "', '/nonexistent/b', '/nonexistent/a']").c_str());
  // The comparison returns -1 when it fails itself, so only an exact 1 passes.
  EXPECT_EQ(PyObject_RichCompareBool(head, expected, Py_EQ), 1);
  // These are looked up by name after the import has filled the context.
  for (const char* name : {"io", "sys", "inspect", "io.BytesIO", "sys.stderr"}) {
    EXPECT_TRUE(py_context_get(name)) << name;
  }
}

struct LoadCase {
  const char* name;
  const char* module;
  const char* callable;
  ProtocolType protocol;
  ServerError::Kind kind;  // Custom: loads
  // An empty prefix accepts any text, which leaves only the kind to be checked.
  const char* text_prefix;
};

// An error raised while importing keeps its Python type in the text, but the kind differs: a
// missing module gives PythonImportError, a ValueError gives PythonTypeError and a missing
// attribute gives PythonError. A plain function passes under ASGI, while an integer is refused
// under both protocols.
class AppLoading : public testing::TestWithParam<LoadCase> {};

TEST_P(AppLoading, ChecksByConfiguredProtocol) {
  const LoadCase& c = GetParam();
  auto app = import_application(loader_config(c.module, c.callable, c.protocol));
  if (c.kind == ServerError::Kind::Custom) {
    EXPECT_TRUE(app) << app.error().to_string();
    // The checks below read the error, which a loaded application does not have.
    return;
  }
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().kind(), c.kind);
  EXPECT_TRUE(app.error().text().starts_with(c.text_prefix)) << app.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppLoading,
    testing::Values(
        LoadCase{"missing_module", "no_such_module_xyz", "app", ProtocolType::Wsgi,
                 ServerError::Kind::PythonImportError, "ModuleNotFoundError: "},
        LoadCase{"import_raises_value", "loader_raises_value", "app", ProtocolType::Wsgi,
                 ServerError::Kind::PythonTypeError, "ValueError: bad configuration value"},
        LoadCase{"missing_callable", "loader_apps", "nope", ProtocolType::Wsgi, ServerError::Kind::PythonError,
                 "AttributeError: "},
        LoadCase{"integer_wsgi", "loader_apps", "not_callable", ProtocolType::Wsgi,
                 ServerError::Kind::WsgiInterfaceError, ""},
        LoadCase{"integer_asgi", "loader_apps", "not_callable", ProtocolType::Asgi,
                 ServerError::Kind::AsgiInterfaceError, ""},
        LoadCase{"plain_function_as_asgi", "loader_apps", "plain", ProtocolType::Asgi, ServerError::Kind::Custom, ""},
        LoadCase{"dotted_module", "email.mime.text", "MIMEText", ProtocolType::Wsgi, ServerError::Kind::Custom, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppLoader, WsgiHandleIgnoresAsgiSettings) {
  ServerConfig c = loader_config("loader_apps", "plain");
  // This name is no valid scheduler, so the load succeeds only if a WSGI application does not look
  // at it.
  c.asgi_scheduler = "not-a-scheduler";
  auto ctx = load_app_context(c);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  EXPECT_TRUE(*ctx);
}

}  // namespace
}  // namespace mervane::py
