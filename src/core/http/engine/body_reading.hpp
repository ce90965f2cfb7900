// How both HTTP/1 loops read a request body: a small one whole before the call, a larger one as the
// application takes it, through the connection's buffer and a BodyDecoder. The steps here touch
// only the buffer; each loop adds its own reads.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/http/exchange.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane::engine {

// A request body up to this size is read before the application is called, and comes to it whole;
// a larger one is handed over as it arrives (a chunked one once this much has come), so memory
// per request stays bounded whatever the client sends.
inline constexpr std::size_t kBufferedRequestBytes = 1024 * 1024;

// Makes room in `buffer` for the rest of a body of `length` bytes that is read before the call, at
// once when it is at most kBufferedRequestBytes: growing read by read would copy what came each
// time, and the pages of storage that is fresh cost nothing until the bytes arrive, while storage
// the block cache hands out again is in memory already. A larger body (one that cannot stream to
// its application) grows the buffer as its bytes arrive. Errors: the buffer's.
Result<void> make_room_for_body(ReadBuffer& buffer, std::size_t length);

// Splits a body read whole off the buffer. After a large one, a buffer that holds nothing else
// takes fresh storage of `min_capacity` rather than keep the body's block: the next request's head
// would pin that block for as long as the request lives, beside the block of its own body.
Bytes split_read_body(ReadBuffer& buffer, std::size_t length, std::size_t min_capacity);

// Where gathering a chunked body stands after using what is buffered.
enum class Gathered { Done, NeedMore, Large };

// Moves the chunked body's bytes that are buffered into `out`, dropping its framing from the
// buffer: Done at its end, Large once `out` holds more than `limit` (the rest then streams, `out`
// first), NeedMore when more must arrive. Errors: the decoder's.
Result<Gathered> gather_body(BodyDecoder& decoder, ReadBuffer& buffer, std::string& out,
                             std::size_t limit = kBufferedRequestBytes);

// The next body bytes that are buffered, at most `max`, copied into `out` and dropped from the
// buffer with their framing: the count, 0 when more must arrive first or the body is over (tell
// them apart by decoder.done()). Errors: the decoder's.
Result<std::size_t> copy_body(BodyDecoder& decoder, ReadBuffer& buffer, std::span<char> out);

// The same without a copy: the bytes split off the buffer (sharing its storage), empty when more
// must arrive first or the body is over.
Result<Bytes> split_body(BodyDecoder& decoder, ReadBuffer& buffer, std::size_t max);

}  // namespace mervane::engine
