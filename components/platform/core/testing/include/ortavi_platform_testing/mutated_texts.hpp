// Texts near the seeds, for comparing two readers: each seed, each seed
// with one byte dropped, and each with one of `marks` put in at every place.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ortavi_platform_testing {

inline std::vector<std::string> mutated_texts(std::span<const std::string> seeds, std::span<const std::string> marks) {
  std::vector<std::string> texts;
  for (const std::string& seed : seeds) {
    texts.push_back(seed);
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (const std::string& m : marks) texts.push_back(seed.substr(0, i) + m + seed.substr(i));
    }
  }
  return texts;
}

}  // namespace ortavi_platform_testing
