#include "testing/tiny_pe.h"

#include <cstdint>
#include <initializer_list>
#include <tuple>

namespace kvt::test {
namespace {

void Put(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

}  // namespace

std::string TinyPe() {
  // Field offsets and values as Microsoft's PE/COFF specification gives
  // them; headers fill the first 0x200 bytes, the code section the next.
  std::string pe(0x400, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  Put(pe, 0x3c, 0x40, 4);  // where the PE header starts
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  // COFF header: x86-64, one section, a 240-byte optional header, an
  // executable image that handles addresses above 2 GiB.
  const size_t coff = 0x44;
  Put(pe, coff, 0x8664, 2);
  Put(pe, coff + 2, 1, 2);
  Put(pe, coff + 16, 240, 2);
  Put(pe, coff + 18, 0x22, 2);
  // Optional header (PE32+).
  const size_t opt = coff + 20;
  for (const auto& [at, value, bytes] : std::initializer_list<std::tuple<size_t, uint64_t, int>>{
           {0, 0x20b, 2},         // magic: PE32+
           {4, 0x200, 4},         // size of code
           {16, 0x1000, 4},       // entry point
           {20, 0x1000, 4},       // base of code
           {24, 0x140000000, 8},  // image base
           {32, 0x1000, 4},       // section alignment
           {36, 0x200, 4},        // file alignment
           {40, 6, 2},            // operating system version 6.0
           {48, 6, 2},            // subsystem version 6.0
           {56, 0x2000, 4},       // size of image
           {60, 0x200, 4},        // size of headers
           {68, 3, 2},            // subsystem: console
           {70, 0x8160, 2},       // DLL characteristics: ASLR, DEP, no SEH, terminal server
           {72, 0x100000, 8},     // stack reserve
           {80, 0x1000, 8},       // stack commit
           {88, 0x100000, 8},     // heap reserve
           {96, 0x1000, 8},       // heap commit
           {108, 16, 4},          // data directories, all empty
       }) {
    Put(pe, opt + at, value, bytes);
  }
  // The one section header: .text, readable and executable code.
  const size_t sec = opt + 240;
  pe.replace(sec, 5, ".text");
  Put(pe, sec + 8, 0x10, 4);         // virtual size
  Put(pe, sec + 12, 0x1000, 4);      // virtual address
  Put(pe, sec + 16, 0x200, 4);       // size of raw data
  Put(pe, sec + 20, 0x200, 4);       // pointer to raw data
  Put(pe, sec + 36, 0x60000020, 4);  // code, execute, read
  // xor eax, eax; ret
  pe[0x200] = '\x31';
  pe[0x201] = '\xc0';
  pe[0x202] = '\xc3';
  return pe;
}

}  // namespace kvt::test
