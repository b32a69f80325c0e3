/*
 * Tests ByteBuffer's text buffers, which count their terminating zero, and resizing that keeps the
 * common prefix. It also covers borrowed memory, which is copied into owned memory rather than
 * freed, and ArrayRecord of ByteBuffer, whose copy copies every element.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "runtime/ByteBuffer.h"

namespace {

// fromText stores strlen + 1 bytes ending in zero, so "" has size 1 and a null pointer also gives
// a one-byte empty text, each owning its memory; a default buffer has no text yet counts as empty
// text.
TEST(ByteBuffer, TextsCountTheirZero) {
    struct Case {
        const char* text;
        std::size_t size;
        std::string string;
    };
    const Case cases[] = {
        {"", 1, ""}, {"abc", 4, "abc"}, {nullptr, 1, ""}, {"/tmp/fmr_10", 12, "/tmp/fmr_10"}};
    for (const Case& c : cases) {
        const ByteBuffer text = ByteBuffer::fromText(c.text);
        EXPECT_EQ(c.size, text.size);
        EXPECT_EQ(c.string, text.string());
        EXPECT_EQ(0, text.data[text.size - 1]);
        EXPECT_FALSE(text.borrowed);
    }
    const ByteBuffer none;
    EXPECT_EQ(nullptr, none.text());
    EXPECT_TRUE(none.isEmptyText());
    EXPECT_TRUE(ByteBuffer::fromText("").isEmptyText());
    EXPECT_FALSE(ByteBuffer::fromText("x").isEmptyText());
}

// Shrinking keeps the first bytes, growing appends zero bytes, and resizing to 0 leaves a null
// pointer.
TEST(ByteBuffer, ResizeKeepsTheCommonPrefix) {
    ByteBuffer buffer = ByteBuffer::fromText("abcdef");
    buffer.resize(3);
    ASSERT_EQ(3u, buffer.size);
    EXPECT_EQ(0, std::memcmp(buffer.data, "abc", 3));
    buffer.resize(6);
    EXPECT_EQ(0, std::memcmp(buffer.data, "abc\0\0\0", 6));
    buffer.resize(0);
    EXPECT_EQ(nullptr, buffer.data);
}

// Copying a borrowed buffer makes an owned copy, moving passes the borrowed pointer on, and
// resizing it, here from 8 bytes to 4, copies into owned memory; mine[7] still holding 8 shows
// nothing wrote into the borrowed array.
TEST(ByteBuffer, BorrowedMemoryIsNeverFreed) {
    std::uint8_t mine[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        ByteBuffer view = ByteBuffer::borrow(mine, sizeof mine);
        EXPECT_TRUE(view.borrowed);
        ByteBuffer copy = view;  // an owned copy
        EXPECT_FALSE(copy.borrowed);
        EXPECT_NE(copy.data, mine);
        ByteBuffer moved = std::move(view);
        EXPECT_TRUE(moved.borrowed);
        EXPECT_EQ(mine, moved.data);
    }  // leaving scope must not free `mine` (ASan would report it)
    {
        ByteBuffer view = ByteBuffer::borrow(mine, sizeof mine);
        view.resize(4);  // growing a borrowed record copies and owns
        EXPECT_FALSE(view.borrowed);
        EXPECT_NE(mine, view.data);
        EXPECT_EQ(0, std::memcmp(view.data, mine, 4));
    }
    EXPECT_EQ(8, mine[7]);
}

// Resizing keeps the elements and adds ones with null data; copying copies each ByteBuffer, so
// changing the copy leaves the original's text.
TEST(ByteBuffer, RecordsOfRecordsCopyDeep) {
    ArrayRecord<ByteBuffer> names(2);
    names[0] = ByteBuffer::fromText("one");
    names[1] = ByteBuffer::fromText("two");
    names.resize(3);
    EXPECT_EQ("one", names[0].string());
    EXPECT_EQ("two", names[1].string());
    EXPECT_EQ(nullptr, names[2].data);
    ArrayRecord<ByteBuffer> copy = names;
    copy[0] = ByteBuffer::fromText("changed");
    EXPECT_EQ("one", names[0].string());
}

}  // namespace
