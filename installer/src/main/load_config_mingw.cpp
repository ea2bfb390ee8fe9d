// The program's load configuration (the PE image's load configuration
// directory), for its DependentLoadFlags: the search that Windows 10 (1607)
// and later use when they resolve the program's statically linked imports,
// before main can restrict the search itself. Only the system folder: the
// program's own folder is one its user's unelevated processes can usually
// write. The imports are KnownDLLs and the side-by-side common controls
// anyway; this keeps a name that is neither out of the program's folder.
//
// MSVC's runtime brings a load configuration of its own (the build sets the
// flags with /DEPENDENTLOADFLAG); MinGW-w64's brings none. GNU ld 2.40 does
// not point the image's directory at this structure either, so the build does
// it after linking (cmake/pe_load_config.sh), from this symbol.
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace nimbrel::installer {

// IMAGE_LOAD_CONFIG_DIRECTORY64 up to SEHandlerCount, the layout every
// 64-bit Windows reads. MinGW-w64 10's headers still call DependentLoadFlags
// "Reserved1".
struct LoadConfig {
  std::uint32_t size;
  std::uint32_t time_date_stamp;
  std::uint16_t major_version;
  std::uint16_t minor_version;
  std::uint32_t global_flags_clear;
  std::uint32_t global_flags_set;
  std::uint32_t critical_section_default_timeout;
  std::uint64_t de_commit_free_block_threshold;
  std::uint64_t de_commit_total_free_threshold;
  std::uint64_t lock_prefix_table;
  std::uint64_t maximum_allocation_size;
  std::uint64_t virtual_memory_threshold;
  std::uint64_t process_affinity_mask;
  std::uint32_t process_heap_flags;
  std::uint16_t csd_version;
  std::uint16_t dependent_load_flags;
  std::uint64_t edit_list;
  std::uint64_t security_cookie;
  std::uint64_t se_handler_table;
  std::uint64_t se_handler_count;
};
static_assert(offsetof(LoadConfig, dependent_load_flags) == 0x4e);
static_assert(sizeof(LoadConfig) == 0x70);

}  // namespace nimbrel::installer

// The name the linkers and the system's tools look for.
extern "C" const nimbrel::installer::LoadConfig _load_config_used;
extern "C" const nimbrel::installer::LoadConfig _load_config_used = {
    .size = sizeof(nimbrel::installer::LoadConfig),
    .dependent_load_flags = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
