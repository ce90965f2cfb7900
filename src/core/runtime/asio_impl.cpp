// asio is built once for the whole project (ASIO_SEPARATE_COMPILATION): every other translation
// unit includes only the declarations, which keeps compile times down.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
