// Small helpers for printing benchmark figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The `fraction` quantile (0.5 for the median) of `samples`, which it sorts.
template <typename Sample>
double Quantile(std::vector<Sample>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

}  // namespace bench
