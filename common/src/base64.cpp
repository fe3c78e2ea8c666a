/*
 * Encodes bytes as Base64, either in the standard alphabet with padding or in the URL-safe
 * alphabet without, and decodes both back. Encoding turns each 3 input bytes into 4 six-bit
 * symbols. Decoding looks each symbol up in a 256-entry reverse table built once per alphabet,
 * shifts 6 bits at a time into an accumulator and emits a byte for every 8 bits collected. It
 * rejects bytes outside the alphabet, impossible lengths and non-zero leftover bits.
 */
#include "quib/base64.h"

#include <array>
#include <cstdint>

namespace quib {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Room for the padded length: 5 bytes give (5+2)/3*4 = 8 symbols, and unpadded output is never
    // longer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each byte goes through unsigned char first, so 0xFF becomes 255 rather than a sign-extended
    // negative value before the shifts.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // A full 3-byte group makes 24 bits, split into four 6-bit indexes, highest first.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two leftover bytes are packed at the top of the 24 bits with zero fill, giving 2 or 3
    // symbols, then "==" or "=" when padding.
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

std::array<int8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<int8_t, 256> table{};
    // -1 marks every byte outside the alphabet, '=' included, so the decoder can refuse it.
    table.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

// Decodes `text` whose padding has already been removed.
Result<std::string> decode_unpadded(std::string_view text, const std::array<int8_t, 256>& table, size_t offset) {
    // A last group of 1 symbol holds only 6 bits, too few for a byte; last groups of 2 and 3
    // symbols give 1 and 2 bytes.
    if (text.size() % 4 == 1) return fail("invalid length");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return fail("invalid byte " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " + std::to_string(i + offset));
        // Older bits shift out of the 32-bit accumulator harmlessly; only the low bits not yet
        // emitted matter, and bits is at most 12 here.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    // Canonical encoding: the bits left over must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid last symbol");
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64_decode_strict(std::string_view text) {
    static const auto table = reverse_table(kStandard);
    // Strict form: the text must be whole 4-symbol groups, and at most two trailing '=' are
    // removed; any other '=' fails as an invalid byte.
    if (text.size() % 4 != 0) return fail("invalid padding");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return decode_unpadded(text.substr(0, text.size() - pad), table, 0);
}

Result<std::string> base64url_decode(std::string_view text) {
    // Padding is optional here: any run of trailing '=' is dropped before decoding.
    static const auto table = reverse_table(kUrlSafe);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return decode_unpadded(text, table, 0);
}

}  // namespace quib
