#pragma once
// The drawing port of the effect panel: a canvas record the host allocates for each
// panel event and hands over in the event's context (PF_Context::port). The pixels
// are 32-bit words 0xAARRGGBB stored B, G, R, A in memory, row 0 at the top, rows
// rowBytes apart. The drawing state (pen, colours) lives in the record too, so that
// the host decides where a fresh port starts: a zeroed state draws black on black
// from the origin.
//
// A record whose magic is not FMR_QD_PORT_MAGIC, whose pixels are missing or whose
// rows do not hold `width` pixels is not a port: drawing into it does nothing.

#include "platform/hostapi/EffectTypes.h"

#define FMR_QD_PORT_MAGIC 0x51445054u  // 'QDPT'

// 16-bit colour components, 0 to 65535.
struct FMR_RGBColor {
    A_u_short red;
    A_u_short green;
    A_u_short blue;
};

struct FMR_QDPort {
    A_u_long magic;
    A_long width;
    A_long height;
    A_long rowBytes;
    A_u_char* pixels;
    // Drawing state: the pen (h right, v down, in pixels) and the two colours.
    A_long penH;
    A_long penV;
    FMR_RGBColor foreColor;
    FMR_RGBColor backColor;
    // Optional, for a host that reads what a panel shows (as a screen reader does):
    // DrawText also appends the characters it draws here, '\n' after each call, kept
    // NUL-terminated; what does not fit is dropped. Null: nothing is kept.
    char* text;
    A_long textCapacity;  // bytes at `text`, the NUL included
    A_long textLength;    // bytes kept so far, without the NUL
};
