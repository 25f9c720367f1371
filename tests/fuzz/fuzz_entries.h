// The fuzz targets' entry functions, by target name, for the replay.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzEntry {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Ends with a null entry.
extern const FuzzEntry fuzz_entries[];
