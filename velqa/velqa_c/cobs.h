#pragma once
// Consistent Overhead Byte Stuffing: removes every zero byte so a zero can delimit frames.
#include <cstdint>
#include <span>
#include <vector>

namespace velqa_c {

// Appends the COBS encoding of `data` to `out` (no delimiter). Never writes a zero byte.
void cobs_encode(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// Decodes `encoded` (no delimiter) into `out`. False when it is not a valid COBS block
// (a zero byte inside, or a code byte that points past the end).
bool cobs_decode(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out);

}  // namespace velqa_c
