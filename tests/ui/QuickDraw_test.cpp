/*
 * Checks the QuickDraw-style drawing calls against a PortCanvas pixel array. Text is drawn from a
 * bitmap font in 6-pixel cells, with its baseline on the pen row, and the pen moves past it. A
 * port that has a text buffer also collects what is drawn, as lines. Both text and
 * qt::DecompressImage clip to the port. Nothing is drawn into a null port, a port with the wrong
 * magic, or one whose rowBytes are too short for its width. TruncText cuts text to fit a width,
 * ending with the ellipsis mark.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/quickdraw/BitmapFont.h"
#include "platform/quickdraw/QuickDraw.h"
#include "platform/quickdraw/QuickTime.h"
#include "ui/PortCanvas.h"

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kBlack = 0xFF000000u;

// Draws the whole string (offset 0, length strlen) in black, starting at the pen position (h, v).
void drawBlack(FMR_QDPort* port, int h, int v, const char* text) {
    qd::SetPort(port);
    const qd::RGBColor black{0, 0, 0};
    qd::RGBForeColor(&black);
    qd::MoveTo(h, v);
    qd::DrawText(text, 0, static_cast<int>(std::strlen(text)));
}

}  // namespace

TEST(QuickDraw, TextLandsOnTheGlyphsPixelsWithItsBaselineAtThePen) {
    PortCanvas canvas(40, 30);
    drawBlack(&canvas.port, 10, 20, "I|");
    // "I": a three-pixel bar on its top and bottom rows (13 and 19), a stem between.
    for (int x = 0; x < 40; ++x) {
        for (int y = 0; y < 30; ++y) {
            // With the baseline at 20, the glyph's rows run from 13 to 19; the bar starts one
            // column right of the pen, at 11.
            const bool bar = (y == 13 || y == 19) && x >= 11 && x <= 13;
            const bool stem = y > 13 && y < 19 && x == 12;
            // The second cell starts at 10 + 6 = 16, and the pipe is its third column.
            const bool pipe = x == 18 && y >= 13 && y <= 19;  // "|" in the next 6-pixel cell
            EXPECT_EQ(canvas.at(x, y), (bar || stem || pipe) ? kBlack : kWhite) << x << "," << y;
        }
    }
    // Two characters at 6 pixels each move the pen from 10 to 22; the vertical position stays on
    // the baseline.
    EXPECT_EQ(canvas.port.penH, 22);
    EXPECT_EQ(canvas.port.penV, 20);
}

// A port that keeps its text gets each DrawText's characters as a line, and never
// more than its buffer holds; a port without one keeps nothing.
TEST(QuickDraw, APortThatKeepsTextGetsEveryLineDrawnUpToItsSize) {
    struct Case {
        int capacity;
        const char* kept;
    } cases[] = {{64, "New\n/tmp/fmr_3\n"}, {8, "New\n/tm"}, {4, "New"}, {1, ""}};
    for (const Case& c : cases) {
        PortCanvas canvas(200, 20);
        std::string text(static_cast<std::size_t>(c.capacity), 'x');
        canvas.port.text = text.data();
        canvas.port.textCapacity = c.capacity;
        drawBlack(&canvas.port, 0, 10, "New");
        drawBlack(&canvas.port, 0, 10, "/tmp/fmr_3");
        // The string starts filled with 'x', so a match proves a terminator was written where the
        // kept text ends.
        EXPECT_STREQ(text.c_str(), c.kept) << c.capacity;
        // textLength counts the kept characters without the terminator.
        EXPECT_EQ(canvas.port.textLength, static_cast<A_long>(std::strlen(c.kept)));
    }
    PortCanvas plain(40, 20);
    drawBlack(&plain.port, 0, 10, "I");
    EXPECT_EQ(plain.port.text, nullptr);
    EXPECT_EQ(plain.port.textLength, 0);
}

TEST(QuickDraw, DescendersGoBelowTheBaseline) {
    PortCanvas canvas(10, 30);
    drawBlack(&canvas.port, 0, 10, "p");
    // The stem of "p" covers the baseline row and the row below it, and nothing is drawn from row
    // 12 down.
    EXPECT_EQ(canvas.at(0, 10), kBlack);
    EXPECT_EQ(canvas.at(0, 11), kBlack);
    EXPECT_EQ(canvas.count(kBlack, 0, 12, 10, 30), 0);
}

TEST(QuickDraw, WritesAreClippedToThePort) {
    PortCanvas canvas(8, 8);
    // Drawing that starts left of the port or far below it must be cut at the edges; the count
    // shows the visible parts still land.
    drawBlack(&canvas.port, -3, 4, "WWW");  // off the left, top and right edges
    drawBlack(&canvas.port, 2, 200, "W");   // far below
    EXPECT_GT(canvas.count(kBlack), 0);

    PortCanvas small(3, 3, kWhite);
    const std::uint32_t image[4 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    qd::Rect at;
    at.top = -1;
    at.left = -1;
    // The image is 4 × 4 with rows of 16 bytes; placing it at (-1, -1) puts image pixel (1, 1) at
    // port (0, 0).
    qt::DecompressImage(reinterpret_cast<const std::uint8_t*>(image), 4, 4, 16, &small.port, at);
    EXPECT_EQ(small.at(0, 0), 6u);  // image (1, 1)
    // Port (2, 2) gets image (3, 3), the last value, 16.
    EXPECT_EQ(small.at(2, 2), 16u);
    at.top = 2;
    at.left = 2;
    qt::DecompressImage(reinterpret_cast<const std::uint8_t*>(image), 4, 4, 16, &small.port, at);
    EXPECT_EQ(small.at(2, 2), 1u);  // unscaled: only the image's corner fits
    // Pixel (1, 2) keeps 15 from the first call, image (2, 3), because the second call covers only
    // port (2, 2).
    EXPECT_EQ(small.at(1, 2), 15u);
}

TEST(QuickDraw, ARecordThatIsNotAPortDrawsNothing) {
    PortCanvas canvas(20, 20);
    FMR_QDPort forged = canvas.port;
    forged.magic = 0;
    FMR_QDPort narrow = canvas.port;
    // rowBytes of 4 is less than the 80 bytes a 20-pixel row needs.
    narrow.rowBytes = 4;  // rows too short for the width
    for (FMR_QDPort* port : {static_cast<FMR_QDPort*>(nullptr), &forged, &narrow}) {
        drawBlack(port, 2, 10, "Hello");
        const std::uint32_t one = kBlack;
        qt::DecompressImage(reinterpret_cast<const std::uint8_t*>(&one), 1, 1, 4, port, qd::Rect{});
    }
    // All 20 × 20 pixels are still white: none of the three ports was written to, for text or
    // image.
    EXPECT_EQ(canvas.count(kWhite), 400);
}

TEST(QuickDraw, TruncationEndsWithTheEllipsisAndNeverGrowsTheText) {
    struct Case {
        const char* text;
        int width;
        std::int16_t result;
        const char* shown;
    };
    const std::string e(1, static_cast<char>(qd::font::kEllipsis));
    const Case cases[] = {
        {"abc", 18, qd::NotTruncated, "abc"},
        {"abcdefghijkl", 30, qd::Truncated, "abcd"},  // 4 characters and the mark: 30 pixels
        {"abcdefghijkl", 35, qd::Truncated, "abcd"},
        {"abc", 6, qd::Truncated, ""},       // only the mark fits
        {"abc", 5, qd::Truncated, nullptr},  // not even the mark
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::int16_t length = static_cast<std::int16_t>(text.size());
        EXPECT_EQ(qd::TruncText(c.width, text.data(), &length, qd::truncEnd), c.result)
            << c.text << " " << c.width;
        // The expected text is empty when nothing fits, and otherwise the shown characters, with
        // the mark added when truncated.
        const std::string expected = !c.shown                    ? std::string()
                                     : c.result == qd::Truncated ? c.shown + e
                                                                 : c.shown;
        // TruncText rewrites the text in place and stores the new length through the pointer.
        EXPECT_EQ(text.substr(0, length), expected) << c.text << " " << c.width;
        // Whatever the case, the result never measures wider than the width it was given.
        EXPECT_LE(qd::TextWidth(text.data(), 0, length), c.width);
    }
}
