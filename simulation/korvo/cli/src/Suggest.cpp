/*
 * Finds the known word nearest to a mistyped one. FindUnknownOption gathers the long options of
 * the given apps and passes the first argument not among them to NearestTypo, which sets how far
 * off a word may be. Nearest then picks the candidate by edit distance, or none.
 */
#include "korvo/cli/Suggest.h"

#include <algorithm>

namespace korvo::cli {
namespace {

// Levenshtein distance kept in a single row: before pass i, row[j] is the cost of turning the
// first i-1 characters of `a` into the first j of `b`. A swap costs two edits, so `ste` is 2 from
// `set`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> Nearest(std::string_view word,
                                   const std::vector<std::string>& candidates, std::size_t most) {
  std::optional<std::string> best;
  // One past the limit, so a distance of exactly `most` still counts; on a tie the earlier
  // candidate stays.
  std::size_t bestDistance = most + 1;
  for (const auto& candidate : candidates) {
    const std::size_t gap = candidate.size() > word.size() ? candidate.size() - word.size()
                                                           : word.size() - candidate.size();
    // The distance is at least the difference in length, so this candidate cannot win.
    if (gap >= bestDistance) continue;
    const std::size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::optional<std::string> NearestTypo(std::string_view word,
                                       const std::vector<std::string>& candidates) {
  // A 12-character word may be 4 edits off, one of up to 8 characters 2.
  return Nearest(word, candidates, std::max<std::size_t>(2, word.size() / 3));
}

std::optional<UnknownOption> FindUnknownOption(int argc, const char* const* argv,
                                               std::initializer_list<const CLI::App*> apps) {
  std::vector<std::string> options;
  for (const CLI::App* app : apps) {
    if (app == nullptr) continue;
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) options.push_back("--" + name);
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    const std::string name(argument.substr(0, argument.find('=')));
    if (!name.starts_with("--") || std::find(options.begin(), options.end(), name) != options.end())
      continue;
    auto nearest = NearestTypo(name, options);
    if (!nearest) return std::nullopt;
    return UnknownOption{name, std::move(*nearest)};
  }
  return std::nullopt;
}

}  // namespace korvo::cli
