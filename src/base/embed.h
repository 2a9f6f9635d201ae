// Files compiled into the program (see cmake/Embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tallyvet {

struct EmbeddedFile {
  std::string_view name;   // path below the embedded directory, '/'-separated
  std::string_view bytes;  // the file's exact contents
};

// The file called name in a sorted table, if present.
inline std::optional<std::string_view> FindEmbedded(std::span<const EmbeddedFile> files,
                                                    std::string_view name) {
  std::size_t lo = 0, hi = files.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (files[mid].name < name) lo = mid + 1;
    else hi = mid;
  }
  if (lo < files.size() && files[lo].name == name) return files[lo].bytes;
  return std::nullopt;
}

}  // namespace tallyvet
