// Entry of the embedded-interpreter tests: starts Python once, then runs the tests with the
// interpreter lock released, as the worker's threads find it.
#include <gtest/gtest.h>

#include "core/python/gil.hpp"

// The interpreter keeps memory until exit by design; leak reports would only show that.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  PyThreadState* main_state = PyEval_SaveThread();
  const int rc = RUN_ALL_TESTS();
  PyEval_RestoreThread(main_state);
  // Skip Py_Finalize: threads of the tests may still hold thread states.
  return rc;
}
