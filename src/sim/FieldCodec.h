#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/FloatGrid.h"

namespace fmr {

// Codec of a field-file chunk payload; one byte on disk. Unscoped so that the
// value converts to the u32 that travels with a stream and a chunk header.
enum FieldCodec : std::uint32_t {
    Raw = 0,         // nx*ny*nz little-endian floats
    RunLength = 1,   // blocks of literals and runs of equal floats
    Predictive = 2,  // Lorenzo prediction + adaptive range coder, bit-exact
};

// Largest element count a grid may have on disk. Readers refuse anything above,
// so a damaged header can never ask for more than 1 GiB of floats; writers refuse
// it too, so we never write a file we could not read back.
constexpr std::size_t kMaxFieldElements = std::size_t(1) << 28;

// Output bytes an encoder may need for n values.
constexpr std::size_t runLengthEncodedBound(std::size_t n) { return 4 * n + 4; }
// The predictive coder cannot always beat raw: a value costs at most three coder
// operations of at most five bytes each; the last four bytes flush the coder.
constexpr std::size_t predictiveEncodedBound(std::size_t n) { return 16 * n + 8; }

// Most values a payload of `bytes` can decode to, which readers check before they
// size a grid. Run-length: every block of at least eight bytes repeats one value at
// most INT32_MAX times. Predictive: every value narrows the coder's range by at
// least the most likely symbol's share (65472/65536, about 1/710 bit) and every
// byte after the first four widens it by at most 16 bits, so a payload of p bytes
// holds at most 16 (p - 3) / log2(65536/65472) < 11351 (p - 3) values.
constexpr std::uint64_t runLengthValueBound(std::uint64_t bytes) {
    return bytes / 8 * std::uint64_t(0x7FFFFFFF);
}
constexpr std::uint64_t predictiveValueBound(std::uint64_t bytes) {
    return bytes < 4 ? 0 : 11400 * (bytes - 3);
}

// Run-length encodes the grid in its linear order into out, which must hold
// runLengthEncodedBound(n) bytes. Returns the bytes written (0 for an empty
// grid). Values compare as floats: +0 and -0 join one run (stored with the first
// value's bits), NaN never joins a run.
std::size_t encodeFloatRLE(const FloatGrid& grid, std::uint8_t* out);

// Decodes a run-length payload into the grid, which the caller has already sized.
// Throws fmr::Exception when the payload is damaged: a block that runs past the
// grid or the payload, a count of INT32_MIN, a length that is not a multiple of
// four, or cells that no block reaches.
void decodeFloatRLE(const std::uint8_t* payload, std::size_t length, FloatGrid& grid);

// Predictive (lossless, bit-exact for every float) encoding into out, which holds
// capacity bytes; throws fmr::Exception if capacity is below what the data needs
// (never with predictiveEncodedBound(n)). Returns the bytes written; an empty
// grid gives the coder's four flush bytes.
std::size_t encodePredictiveFloat(const FloatGrid& grid, std::uint8_t* out, std::size_t capacity);

// Decodes a predictive payload into the grid, which the caller has sized to the
// encoder's dimensions. Throws fmr::Exception when the stream ends early or names
// a symbol or a field value that no encoder produces.
void decodePredictiveFloat(const std::uint8_t* payload, std::size_t length, FloatGrid& grid);

}  // namespace fmr
