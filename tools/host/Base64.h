#pragma once
// Base64 (RFC 4648, with padding) for binary blobs inside project files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fmrhost {

std::string base64Encode(const std::vector<uint8_t>& data);
// std::nullopt for text that is not canonical padded base64.
std::optional<std::vector<uint8_t>> base64Decode(const std::string& text);

}  // namespace fmrhost
