#pragma once
// Key slots of a Redis cluster: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.

#include <cstdint>
#include <string_view>

namespace kesto::redisdb {

inline constexpr int kSlotCount = 16384;

// CRC16/XMODEM (polynomial 0x1021, initial value 0), the checksum Redis Cluster uses.
std::uint16_t Crc16(std::string_view data);

// The slot of `key`. When the key holds a hash tag — the text between the first "{" and the
// next "}" after it, when that text is not empty — only the tag is hashed, so "{user1}.a" and
// "{user1}.b" share a slot.
int KeySlot(std::string_view key);

}  // namespace kesto::redisdb
