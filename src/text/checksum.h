#pragma once

#include <cstdint>
#include <string_view>

// CRC-32C (Castagnoli) of bytes, continued from crc (0 to begin): the
// checksum of A then B is Checksum(B, Checksum(A)).
uint32_t Checksum(std::string_view bytes, uint32_t crc = 0);
