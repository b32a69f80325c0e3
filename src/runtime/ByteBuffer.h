#pragma once

// The array record the whole system passes arrays in: a pointer to the elements,
// an element count and a flag telling whether the memory is borrowed (not owned,
// never freed by the record). Texts are byte records whose count includes the
// terminating zero, so the empty text "" has size 1.
//
// The record owns what it allocates: copying makes an owned deep copy (also of a
// borrowed record), moving hands the array over, and the destructor frees it
// unless it is borrowed. Sizes are size_t (element counts may exceed 4 GiB here).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

template <typename T>
struct ArrayRecord {
    T* data = nullptr;
    std::size_t size = 0;
    bool borrowed = false;

    ArrayRecord() noexcept = default;

    // An owned array of `count` value-initialised elements.
    explicit ArrayRecord(std::size_t count) : data(count ? new T[count]() : nullptr), size(count) {}

    ArrayRecord(const ArrayRecord& other) : ArrayRecord(other.size) {
        std::copy(other.data, other.data + other.size, data);
    }

    ArrayRecord(ArrayRecord&& other) noexcept
        : data(std::exchange(other.data, nullptr)),
          size(std::exchange(other.size, 0)),
          borrowed(std::exchange(other.borrowed, false)) {}

    ArrayRecord& operator=(const ArrayRecord& other) {
        if (this != &other) {
            ArrayRecord copy(other);
            swap(copy);
        }
        return *this;
    }

    ArrayRecord& operator=(ArrayRecord&& other) noexcept {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }

    ~ArrayRecord() { release(); }

    // A view of memory owned by someone else; never freed by the record.
    static ArrayRecord borrow(T* elements, std::size_t count) noexcept {
        ArrayRecord record;
        record.data = elements;
        record.size = count;
        record.borrowed = true;
        return record;
    }

    void swap(ArrayRecord& other) noexcept {
        std::swap(data, other.data);
        std::swap(size, other.size);
        std::swap(borrowed, other.borrowed);
    }

    // Frees the array unless borrowed; the record is empty afterwards.
    void release() noexcept {
        if (!borrowed) delete[] data;
        data = nullptr;
        size = 0;
        borrowed = false;
    }

    // New array of `count` elements holding the first min(old, new) elements of the
    // old one (the rest value-initialised); the old array is freed unless borrowed
    // and the record owns its memory afterwards. Same size and owned: nothing to do.
    void resize(std::size_t count) {
        if (count == size && !borrowed) return;
        T* fresh = count ? new T[count]() : nullptr;
        const std::size_t kept = std::min(count, size);
        for (std::size_t i = 0; i < kept; ++i) fresh[i] = std::move(data[i]);
        if (!borrowed) delete[] data;
        data = fresh;
        size = count;
        borrowed = false;
    }

    bool empty() const noexcept { return size == 0; }
    T& operator[](std::size_t i) noexcept { return data[i]; }
    const T& operator[](std::size_t i) const noexcept { return data[i]; }
    T* begin() noexcept { return data; }
    T* end() noexcept { return data + size; }
    const T* begin() const noexcept { return data; }
    const T* end() const noexcept { return data + size; }

    // ---- Text helpers (byte records only) ----------------------------------------

    // An owned text record: the bytes of `text` and a terminating zero (size =
    // length + 1). A null pointer gives the empty text "".
    static ArrayRecord fromText(const char* text) requires std::same_as<T, std::uint8_t> {
        return fromText(std::string_view(text ? text : ""));
    }

    static ArrayRecord fromText(std::string_view text) requires std::same_as<T, std::uint8_t> {
        ArrayRecord record(text.size() + 1);
        if (!text.empty()) std::memcpy(record.data, text.data(), text.size());
        return record;
    }

    // The bytes as a C string; null when the record holds no array.
    const char* text() const noexcept requires std::same_as<T, std::uint8_t> {
        return reinterpret_cast<const char*>(data);
    }

    char* chars() noexcept requires std::same_as<T, std::uint8_t> {
        return reinterpret_cast<char*>(data);
    }

    // Length of the text up to its first zero byte (never beyond the record).
    std::size_t textLength() const noexcept requires std::same_as<T, std::uint8_t> {
        if (!data) return 0;
        const void* zero = std::memchr(data, 0, size);
        return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data)
                    : size;
    }

    // True for "" as well as for a record without array.
    bool isEmptyText() const noexcept requires std::same_as<T, std::uint8_t> {
        return textLength() == 0;
    }

    std::string string() const requires std::same_as<T, std::uint8_t> {
        return data ? std::string(text(), textLength()) : std::string();
    }
};

using ByteBuffer = ArrayRecord<std::uint8_t>;

namespace fmr {
using ::ArrayRecord;
using ::ByteBuffer;
}  // namespace fmr
