/*
 * Encodes a body in HTTP/1.1 chunked transfer coding, without trailers.
 */
#include "support/http1_wire.h"

#include <cstdio>

namespace quib::test {

std::string chunked(std::string_view body, size_t chunk_size) {
    std::string out;
    char size_line[32];
    // For "hello" and chunk_size 2 the output is 2 he, 2 ll, 1 o, then 0 and a blank line, every
    // line ending in CR LF. An empty body gives only the last chunk.
    for (size_t pos = 0; pos < body.size(); pos += chunk_size) {
        std::string_view data = body.substr(pos, chunk_size);
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        out += size_line;
        out += data;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace quib::test
