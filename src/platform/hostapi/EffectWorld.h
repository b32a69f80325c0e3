#pragma once
// Pixel buffers ("worlds") that the host hands to the effect: layers, the input and
// the output. Pixels are stored alpha, red, green, blue in every depth.

#include "platform/hostapi/EffectTypes.h"

struct PF_Pixel8 {
    A_u_char alpha;
    A_u_char red;
    A_u_char green;
    A_u_char blue;
};

// 16-bit channels run from 0 to PF_MAX_CHAN16 (32768), not 65535.
struct PF_Pixel16 {
    A_u_short alpha;
    A_u_short red;
    A_u_short green;
    A_u_short blue;
};

struct PF_PixelFloat {
    PF_FpShort alpha;
    PF_FpShort red;
    PF_FpShort green;
    PF_FpShort blue;
};

typedef PF_Pixel8 PF_Pixel;
typedef void* PF_PixelPtr;

enum : A_long {
    PF_MAX_CHAN8 = 255,
    PF_MAX_CHAN16 = 32768,
};

typedef A_long PF_WorldFlags;
enum : PF_WorldFlags {
    PF_WorldFlag_NONE = 0,
    PF_WorldFlag_DEEP = 0x1,       // 16 bits per channel (PF_Pixel16)
    PF_WorldFlag_WRITEABLE = 0x2,  // the effect may write the pixels
    PF_WorldFlag_FLOAT = 0x4,      // 32-bit float channels (PF_PixelFloat)
};

// Bits per channel of a world, as the smart render records give it.
enum : A_short {
    PF_BitDepth_8 = 8,
    PF_BitDepth_16 = 16,
    PF_BitDepth_FLOAT = 32,
};

// One pixel buffer. `data` points to the first pixel of the top row; rows are
// `rowbytes` apart (never less than width × pixel size). A layer parameter with no
// layer chosen checks out with data none and width and height 0. `origin_x` and
// `origin_y` give the buffer's position in the layer (smart render output may cover
// only a part of it).
struct PF_LayerDef {
    PF_WorldFlags world_flags;
    A_long width;
    A_long height;
    A_long rowbytes;
    PF_PixelPtr data;
    PF_LRect extent_hint;
    PF_RationalScale pix_aspect_ratio;
    A_long origin_x;
    A_long origin_y;
    A_long dephault;      // layer parameters: PF_LayerDefault_NONE or _MYSELF
    void* platform_ref;   // reserved for the host; none
    void* reserved_host;  // the host's own bookkeeping; the effect leaves it alone
};

typedef PF_LayerDef PF_EffectWorld;

// Pixel size in bytes for a world's flags.
constexpr A_long PF_WorldPixelBytes(PF_WorldFlags flags) {
    return (flags & PF_WorldFlag_FLOAT) ? 16 : (flags & PF_WorldFlag_DEEP) ? 8 : 4;
}

// Bits per channel for a world's flags (8, 16 or 32).
constexpr A_short PF_WorldBitDepth(PF_WorldFlags flags) {
    return (flags & PF_WorldFlag_FLOAT)  ? PF_BitDepth_FLOAT
           : (flags & PF_WorldFlag_DEEP) ? PF_BitDepth_16
                                         : PF_BitDepth_8;
}
