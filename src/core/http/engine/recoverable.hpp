// Classification of the error that ended a connection: recoverable errors (a client's fault or
// an ordinary network event) are logged at WARN, every other error at ERROR. Used by the async
// connection entry and by the sync worker's handler threads alike.
#pragma once

#include "core/error.hpp"

namespace mervane {

// True for HttpParseError, InvalidHttpMethod, InvalidHttpVersion, MissingHeader, PayloadTooLarge,
// RequestTimeout, ConnectionError, MaxConnectionsReached, and for an IoError whose kind is
// connection reset/aborted, not connected, broken pipe, would block, timed out, interrupted or an
// unexpected end of file. False for everything else (InvalidHeaderValue and RuntimeError included).
bool is_recoverable(const ServerError& error) noexcept;

}  // namespace mervane
