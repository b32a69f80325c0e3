/*
 * Holds a gradient as a doubly linked list of heap keys owned by ColorGradient, with first, last
 * and count kept in step by linkBefore and unlink, which every key added, moved or removed goes
 * through (clear and assign free keys directly and reset the three fields themselves). Sampling
 * finds the first key greater than the asked position and interpolates from the key before it.
 * interpolateGradients blends two gradients either in one merge pass with a resuming sampler per
 * side or, for unsorted input, by append and sorted insert. GradientFlat writes a gradient as
 * little-endian bytes and reads it back, refusing sizes that disagree with the stored count.
 */
#include "model/ColorGradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

ColorGradient::~ColorGradient() { clear(); }

// Reads next before deleting each key; resetting first, last and count leaves an empty gradient
// ready for appends.
void ColorGradient::clear() {
    ColorGradientKey* key = first;
    while (key) {
        ColorGradientKey* next = key->next;
        delete key;
        key = next;
    }
    first = nullptr;
    last = nullptr;
    count = 0;
}

// The new key's links start null (the struct's defaults), as linkBefore requires of a key in no
// list.
static ColorGradientKey* makeKey(const GradientColor& c, float position) {
    auto* key = new ColorGradientKey;
    key->red = c.red;
    key->green = c.green;
    key->blue = c.blue;
    key->alpha = c.alpha;
    key->position = position;
    return key;
}

// Sets key's own links, then whichever pointer must reach key from the front (the predecessor's
// next, or first) and from the back (before's previous, or last); appending to an empty gradient
// makes key both first and last.
void ColorGradient::linkBefore(ColorGradientKey* key, ColorGradientKey* before) noexcept {
    key->next = before;
    key->previous = before ? before->previous : last;
    (key->previous ? key->previous->next : first) = key;
    (before ? before->previous : last) = key;
    ++count;
}

// Clearing key's links afterwards lets moveKey hand the same key straight back to linkBefore.
void ColorGradient::unlink(ColorGradientKey* key) noexcept {
    (key->previous ? key->previous->next : first) = key->next;
    (key->next ? key->next->previous : last) = key->previous;
    key->next = key->previous = nullptr;
    --count;
}

void ColorGradient::appendKey(const GradientColor& colour, float position) {
    linkBefore(makeKey(colour, position), nullptr);
}

ColorGradient::Inserted ColorGradient::insertKey(const GradientColor& colour, float position) {
    ColorGradientKey* key = first;
    while (key && !(key->position == position) && !(key->position > position)) key = key->next;
    if (!key || key->position > position) {
        ColorGradientKey* added = makeKey(colour, position);
        linkBefore(added, key);
        return {added, true};
    }
    // Only an overwrite can leave the gradient unchanged; the key keeps its position.
    const bool changed = key->red != colour.red || key->green != colour.green ||
                         key->blue != colour.blue || key->alpha != colour.alpha;
    key->red = colour.red;
    key->green = colour.green;
    key->blue = colour.blue;
    key->alpha = colour.alpha;
    return {key, changed};
}

void ColorGradient::removeKey(ColorGradientKey* key) noexcept {
    unlink(key);
    delete key;
}

void ColorGradient::moveKey(ColorGradientKey* key, float position) noexcept {
    key->position = position;
    // Bubbles backward past strictly greater positions, then forward past strictly smaller ones;
    // an equal position stops both. Example: keys 0, 0.5, 1 with the first moved to 0.7 passes 0.5
    // and stops before 1.
    while (key->previous && key->position < key->previous->position) {
        ColorGradientKey* previous = key->previous;
        unlink(key);
        linkBefore(key, previous);
    }
    while (key->next && key->position > key->next->position) {
        ColorGradientKey* after = key->next;
        unlink(key);
        // With after last, after->next is null and key goes to the end.
        linkBefore(key, after->next);
    }
}

ColorGradientKey* ColorGradient::keyAt(long index) const noexcept {
    if (index < 0) return nullptr;
    ColorGradientKey* key = first;
    for (long i = 0; key && i < index; ++i) key = key->next;
    return key;
}

int ColorGradient::indexOf(const ColorGradientKey* key) const noexcept {
    int i = 0;
    for (const ColorGradientKey* k = first; k; k = k->next, ++i)
        if (k == key) return i;
    return -1;
}

void ColorGradient::appendCopyOf(const ColorGradient& source) {
    for (const ColorGradientKey* key = source.first; key; key = key->next) {
        appendKey({key->red, key->green, key->blue, key->alpha}, key->position);
    }
}

void ColorGradient::assign(const ColorGradient& source) {
    if (&source == this) return;
    ColorGradientKey* mine = first;
    const ColorGradientKey* theirs = source.first;
    ColorGradientKey* kept = nullptr;
    std::uint32_t keptCount = 0;
    // Overwrites paired keys in place. Example: five own keys and a three-key source reuse three
    // and free two; two own keys and a four-key source reuse both and append two.
    for (; mine && theirs; mine = mine->next, theirs = theirs->next) {
        mine->red = theirs->red;
        mine->green = theirs->green;
        mine->blue = theirs->blue;
        mine->alpha = theirs->alpha;
        mine->position = theirs->position;
        kept = mine;
        ++keptCount;
    }
    while (mine) {
        ColorGradientKey* next = mine->next;
        delete mine;
        mine = next;
    }
    // last and count must be right before appending, since linkBefore links after last and
    // increments count.
    if (kept) {
        kept->next = nullptr;
    } else {
        first = nullptr;
    }
    last = kept;
    count = keptCount;
    for (; theirs; theirs = theirs->next) {
        appendKey({theirs->red, theirs->green, theirs->blue, theirs->alpha}, theirs->position);
    }
}

namespace {

GradientColor colourOf(const ColorGradientKey& k) { return {k.red, k.green, k.blue, k.alpha}; }

// The sampled colour, given the first key whose position is greater than the asked
// one (none when no key is).
GradientColor sampleBefore(const ColorGradient& gradient, const ColorGradientKey* key,
                           float position) {
    if (!gradient.first) {
        return {};
    }
    if (!key) {
        return colourOf(*gradient.last);
    }
    // key is the first key, so position lies below every key.
    if (key == gradient.first || !key->previous) {
        return colourOf(*key);
    }
    const ColorGradientKey* p = key->previous;
    // In an ascending list p is at or below position and key above it, so f lies in [0, 1).
    // Example: p at 0 with red 0, key at 1 with red 1, position 0.25 gives red 0.25.
    const float f = (position - p->position) / (key->position - p->position);
    return {p->red + (key->red - p->red) * f, p->green + (key->green - p->green) * f,
            p->blue + (key->blue - p->blue) * f, p->alpha + (key->alpha - p->alpha) * f};
}

const ColorGradientKey* firstGreater(const ColorGradientKey* key, float position) {
    // With !(>), a NaN position passes every key and yields none, answered with the last colour.
    while (key && !(key->position > position)) {
        key = key->next;
    }
    return key;
}

// Samples one gradient at positions that never decrease, walking its keys once.
class AscendingSampler {
public:
    explicit AscendingSampler(const ColorGradient& gradient)
        : gradient(gradient), key(gradient.first) {}
    GradientColor at(float position) {
        // Every key passed earlier was not greater than an earlier, smaller-or-equal position, so
        // over all calls each key is passed once.
        key = firstGreater(key, position);
        return sampleBefore(gradient, key, position);
    }

private:
    const ColorGradient& gradient;
    const ColorGradientKey* key;
};

bool strictlyAscending(const ColorGradient& g) {
    for (const ColorGradientKey* k = g.first; k; k = k->next) {
        // Equal neighbours fail too: the merge needs each position at most once per side.
        if (std::isnan(k->position) || (k->next && !(k->position < k->next->position))) {
            return false;
        }
    }
    return true;
}

GradientColor mix(const GradientColor& a, const GradientColor& b, float t) {
    return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t,
            a.blue + (b.blue - a.blue) * t, a.alpha + (b.alpha - a.alpha) * t};
}

}  // namespace

GradientColor sampleGradient(const ColorGradient& gradient, float position) {
    return sampleBefore(gradient, firstGreater(gradient.first, position), position);
}

void interpolateGradients(const ColorGradient& left, const ColorGradient& right, float t,
                          ColorGradient& result) {
    if (!strictlyAscending(left) || !strictlyAscending(right)) {
        // Left keys go in their own order, then right keys through the sorted insert, overwriting
        // a left key at an equal position.
        for (const ColorGradientKey* k = left.first; k; k = k->next) {
            result.appendKey(mix(colourOf(*k), sampleGradient(right, k->position), t), k->position);
        }
        for (const ColorGradientKey* k = right.first; k; k = k->next) {
            result.insertKey(mix(sampleGradient(left, k->position), colourOf(*k), t), k->position);
        }
        return;
    }
    // Both sides sorted: one merge. A right key at a left key's position overwrites the
    // colour and keeps the left key's position (0 and -0 are the same position).
    AscendingSampler sampleLeft(left);
    AscendingSampler sampleRight(right);
    const ColorGradientKey* l = left.first;
    const ColorGradientKey* r = right.first;
    // Positions leave in ascending order, so appendKey keeps result sorted, and each sampler sees
    // only the other side's positions, which ascend.
    while (l || r) {
        if (l && (!r || l->position < r->position)) {
            result.appendKey(mix(colourOf(*l), sampleRight.at(l->position), t), l->position);
            l = l->next;
        } else if (!l || r->position < l->position) {
            result.appendKey(mix(sampleLeft.at(r->position), colourOf(*r), t), r->position);
            r = r->next;
        } else {
            // Sampling left here, not taking l's colour, gives what the fallback's sampleGradient
            // gives at that position.
            result.appendKey(mix(sampleLeft.at(r->position), colourOf(*r), t), l->position);
            l = l->next;
            r = r->next;
        }
    }
}

namespace GradientFlat {

// Little-endian whatever the machine's byte order; memcpy needs no alignment. Example: 0x01020304
// is written as bytes 04 03 02 01.
static void putU32(uint8_t* out, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::memcpy(out, bytes, 4);
}

static uint32_t getU32(const uint8_t* in) {
    uint8_t b[4];
    std::memcpy(b, in, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

static void putF32(uint8_t* out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(out, bits);
}

static float getF32(const uint8_t* in) {
    const uint32_t bits = getU32(in);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The header is taken from count, so it must match the linked keys.
void write(const ColorGradient& gradient, uint8_t* buffer) {
    putU32(buffer, gradient.count);
    uint8_t* out = buffer + kHeaderSize;
    for (const ColorGradientKey* key = gradient.first; key; key = key->next, out += kKeySize) {
        putF32(out, key->red);
        putF32(out + 4, key->green);
        putF32(out + 8, key->blue);
        putF32(out + 12, key->alpha);
        putF32(out + 16, key->position);
    }
}

namespace {
struct FlatKey {
    GradientColor colour;
    float position;
};
}  // namespace

ReadResult read(const uint8_t* data, size_t size, ColorGradient& gradient) {
    if (size == 0) {
        return ReadResult::Ok;
    }
    if (size < kHeaderSize) {
        return ReadResult::Damaged;
    }
    const uint32_t count = getU32(data);
    // Checked before reading or reserving: kMaxKeys bounds the reserve, and flatSize works in 64
    // bits, so it cannot overflow.
    if (count > kMaxKeys || size < flatSize(count)) {
        return ReadResult::Damaged;
    }

    std::vector<FlatKey> keys;
    keys.reserve(count);
    bool ascending = true;
    const uint8_t* in = data + kHeaderSize;
    for (uint32_t i = 0; i < count; ++i, in += kKeySize) {
        FlatKey k{{getF32(in), getF32(in + 4), getF32(in + 8), getF32(in + 12)}, getF32(in + 16)};
        if (!std::isfinite(k.position)) {
            continue;
        }
        // An equal position also clears ascending, so repeats always take the collapsing path.
        if (!keys.empty() && !(keys.back().position < k.position)) {
            ascending = false;
        }
        keys.push_back(k);
    }

    if (ascending) {
        for (const FlatKey& k : keys) {
            gradient.appendKey(k.colour, k.position);
        }
    } else {
        // Same result as inserting one key after the other: ascending positions, and at a
        // repeated position the first key's position with the last key's colour.
        std::stable_sort(keys.begin(), keys.end(), [](const FlatKey& a, const FlatKey& b) {
            return a.position < b.position;
        });
        // Example: positions 0.5, 0.2, 0.5 with colours A, B, C sort to 0.2 B, 0.5 A, 0.5 C,
        // giving 0.2 with B and 0.5 with C at A's position.
        for (size_t i = 0; i < keys.size();) {
            size_t j = i;
            while (j + 1 < keys.size() && keys[j + 1].position == keys[i].position) {
                ++j;
            }
            gradient.appendKey(keys[j].colour, keys[i].position);
            i = j + 1;
        }
    }
    // Trailing bytes report Damaged, but the keys read stay in the gradient.
    return size == flatSize(count) ? ReadResult::Ok : ReadResult::Damaged;
}

}  // namespace GradientFlat
