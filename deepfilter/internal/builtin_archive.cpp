// Embeds the built-in model archive (path NYRA_DF_ARCHIVE_PATH, set by the build) into the
// program's read-only data. The assembler copies the file in, so the compiler never sees a giant
// array; the length comes from the two symbols around it.
#include <cstdint>
#include <span>

#include "deepfilter/internal/model_archive.h"

#ifndef NYRA_DF_ARCHIVE_PATH
#error "NYRA_DF_ARCHIVE_PATH must name the built-in model archive"
#endif

__asm__(
    ".pushsection .rodata.nyra_df_archive,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl nyra_df_archive_begin\n"
    "nyra_df_archive_begin:\n"
    ".incbin \"" NYRA_DF_ARCHIVE_PATH
    "\"\n"
    ".globl nyra_df_archive_end\n"
    "nyra_df_archive_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t nyra_df_archive_begin[];
extern "C" const std::uint8_t nyra_df_archive_end[];

namespace nyra::deepfilter {

std::span<const std::uint8_t> df_builtin_archive() {
  return {nyra_df_archive_begin, nyra_df_archive_end};
}

}  // namespace nyra::deepfilter
