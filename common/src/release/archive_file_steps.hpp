// The steps of ArchiveFile that differ by system: opening, closing and
// removing its files, and swapping the executable into place. Each fails
// with errno set, as the C library does.
#pragma once

#include <cstdio>
#include <filesystem>

namespace nimbrel::common::archive_file_steps {

// A new file for writing; fails when the name is taken.
int open_new(const std::filesystem::path& path);

// The existing file opened for writing without changing it; -1 on failure.
int open_unchanged(const std::filesystem::path& path);

// A stream over the descriptor, which it then owns; null on failure.
std::FILE* open_stream(int descriptor);

void close_descriptor(int descriptor);

// Removes the archive, whose stream is closed, ignoring failure.
void remove_closed(const std::filesystem::path& path);

// Puts the unpacked executable at the destination by swapping it with the
// earlier one and then removes the earlier one. False when this system
// cannot: the caller then renames.
bool swap_into_place(const std::filesystem::path& unpacked_path,
                     const std::filesystem::path& destination);

}  // namespace nimbrel::common::archive_file_steps
