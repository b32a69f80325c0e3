#pragma once

#include <cstddef>
#include <cstdint>

// One colour key of a gradient; keys form a doubly linked list in ascending position.
struct ColorGradientKey {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 0.0f;
    float position = 0.0f;
    ColorGradientKey* next = nullptr;
    ColorGradientKey* previous = nullptr;
};

struct GradientColor {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 0.0f;
};

// The value of a colour parameter: keys in ascending position (as long as keys arrive
// through insertKey and move through moveKey), no two at the same position unless one
// was moved onto another. Owns its keys.
class ColorGradient {
public:
    ColorGradient() = default;
    ~ColorGradient();
    ColorGradient(const ColorGradient&) = delete;
    ColorGradient& operator=(const ColorGradient&) = delete;

    // What an insert did: the key that holds the colour now, and whether the gradient
    // changed (a key added, or a key's colour differing from the new one).
    struct Inserted {
        ColorGradientKey* key;
        bool changed;
    };
    // Sorted insert: a key at exactly this position takes the new colour; otherwise the
    // key goes in front of the first key with a greater position, or at the end.
    Inserted insertKey(const GradientColor& colour, float position);
    // Adds a key at the end without looking at positions.
    void appendKey(const GradientColor& colour, float position);
    // Unlinks and frees `key`, one of this gradient's keys.
    void removeKey(ColorGradientKey* key) noexcept;
    // Gives `key`, one of this gradient's keys, a new position and moves it among its
    // neighbours to keep positions ascending; past keys at an equal position it does
    // not go, so it stays on the side of them it came from.
    void moveKey(ColorGradientKey* key, float position) noexcept;
    // The key at `index` counted from the first (0); none for an index out of range.
    ColorGradientKey* keyAt(long index) const noexcept;
    // Where `key` stands counted from the first; -1 when it is not a key of this gradient.
    int indexOf(const ColorGradientKey* key) const noexcept;
    // Frees every key.
    void clear();
    // Appends a copy of every key of the source, in order.
    void appendCopyOf(const ColorGradient& source);
    // Becomes a copy of the source, reusing its own keys: allocates only for keys
    // beyond its current count and frees the ones it no longer needs, so a copy into a
    // gradient of the same size (the renderer's copy every frame) allocates nothing.
    void assign(const ColorGradient& source);

    ColorGradientKey* first = nullptr;
    ColorGradientKey* last = nullptr;
    uint32_t count = 0;

private:
    // Puts `key` (in no list) right before `before`, or at the end for none.
    void linkBefore(ColorGradientKey* key, ColorGradientKey* before) noexcept;
    // Takes `key` out of the list, keeping it.
    void unlink(ColorGradientKey* key) noexcept;
};

// Colour at a position: (0,0,0,0) for an empty gradient; the first key's colour below
// it; the last key's colour at or above the last key and for a NaN position (no key
// is greater than NaN); linear interpolation in float between neighbours otherwise.
GradientColor sampleGradient(const ColorGradient& gradient, float position);

// The blend of two gradients at t (0: left, 1: right), into an empty result: every key
// of the left takes its colour mixed toward the right gradient sampled at its position;
// then every key of the right is inserted with the left gradient sampled at its
// position mixed toward its colour, overwriting a left key at the same position. The
// keys are the union of both sides' positions. Linear in the key counts when both
// sides are strictly ascending (as every gradient the effect makes is); any other
// gradient is blended key by key with the sorted insert, with the same result.
void interpolateGradients(const ColorGradient& left, const ColorGradient& right, float t,
                          ColorGradient& result);

// Flat form: u32 count, then per key f32 red, green, blue, alpha, position, all
// little-endian.
namespace GradientFlat {
constexpr size_t kHeaderSize = 4;
constexpr size_t kKeySize = 20;
// Largest key count accepted from stored data.
constexpr uint32_t kMaxKeys = 65536;

constexpr uint64_t flatSize(uint64_t count) { return kHeaderSize + kKeySize * count; }

// Writes the flat form of the gradient into buffer, which holds exactly flatSize(count).
void write(const ColorGradient& gradient, uint8_t* buffer);

enum class ReadResult { Ok, Damaged };
// Reads flat data into an empty gradient. Rejects a count above kMaxKeys, a buffer of
// 1 to 3 bytes and a size that differs from the count's; keys at non-finite positions
// are skipped; repeated positions keep the later colour. On Damaged the gradient
// holds the keys that could be read (none when the count was refused).
ReadResult read(const uint8_t* data, size_t size, ColorGradient& gradient);
}  // namespace GradientFlat
