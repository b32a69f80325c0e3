/*
 * Converts bytes to padded base64 text and back. Each three bytes become four 6-bit alphabet
 * indices, and a final one or two bytes become "xx==" or "xxx=". Decoding rejects text whose
 * length is not a multiple of four, characters outside the alphabet, and anything after '='.
 */
#include "Base64.h"

namespace fmrhost {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; -1 for any other character, '=' included.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(const std::vector<uint8_t>& data) {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes reserve (4 + 2) / 3 × 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // i + 2 < size keeps the three reads in range; the loop leaves 0, 1 or 2 bytes.
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left, e.g. 0xFF: v = 0xFF0000 gives indices 63 and 48, so "/w==".
    if (i + 1 == data.size()) {
        const uint32_t v = uint32_t(data[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(const std::string& text) {
    // Empty text passes and decodes to an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + size_t(k)];
            // '=' counts as padding only in positions 2 and 3 of the last group. Elsewhere it
            // reaches decodeChar, which returns -1.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a '=' is seen, any other character rejects the text, e.g. "ab=c".
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = decodeChar(c);
            if (v[k] < 0) return std::nullopt;
        }
        const uint32_t bits =
            uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(uint8_t(bits >> 16));
        // Padding removes trailing bytes: two '=' leave one byte, one '=' leaves two.
        if (pad < 2) out.push_back(uint8_t((bits >> 8) & 0xFF));
        if (pad < 1) out.push_back(uint8_t(bits & 0xFF));
    }
    return out;
}

}  // namespace fmrhost
