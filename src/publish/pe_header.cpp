#include "publish/pe_header.h"

#include <cstdint>

namespace kvt::publish {
namespace {

// Offsets of the PE format (Microsoft's PE/COFF specification).
constexpr size_t kNewHeaderOffset = 0x3c;  // e_lfanew in the MS-DOS header
constexpr size_t kCoffHeaderSize = 20;     // after the "PE\0\0" signature
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
// In the optional header: NumberOfRvaAndSizes, then the data directories.
constexpr size_t kRvaCountPe32 = 92, kRvaCountPe32Plus = 108;
constexpr size_t kDataDirectorySize = 8;
constexpr size_t kCertificateTable = 4;  // its index among the directories

uint32_t Le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

PeSignature ReadPeSignature(std::string_view head) {
  if (head.size() < kNewHeaderOffset + 4 || !head.starts_with("MZ")) return PeSignature::kNotPe;
  const size_t pe = Le(head, kNewHeaderOffset, 4);
  const size_t optional = pe + 4 + kCoffHeaderSize;
  if (pe > head.size() || head.size() - pe < 4 + kCoffHeaderSize + 2 ||
      head.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return PeSignature::kNotPe;
  }
  const uint32_t magic = Le(head, optional, 2);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return PeSignature::kNotPe;
  const size_t count_at = optional + (magic == kMagicPe32 ? kRvaCountPe32 : kRvaCountPe32Plus);
  if (head.size() < count_at + 4) return PeSignature::kNotPe;
  if (Le(head, count_at, 4) <= kCertificateTable) return PeSignature::kUnsigned;
  const size_t entry = count_at + 4 + kCertificateTable * kDataDirectorySize;
  if (head.size() < entry + kDataDirectorySize) return PeSignature::kNotPe;
  // The certificate table's file offset and size.
  const bool has_table = Le(head, entry, 4) != 0 && Le(head, entry + 4, 4) != 0;
  return has_table ? PeSignature::kSigned : PeSignature::kUnsigned;
}

}  // namespace kvt::publish
