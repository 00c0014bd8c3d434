// The environment a child starts with when SpawnOptions::environment adds entries to this
// process's: which entries may be given, and how they merge with the inherited ones, as pure
// functions of the texts so that tables can test them without starting a process. Compiled on
// every platform; the platform's spawn() supplies the inherited entries and the rule by which
// names compare.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::process {

// True when `entry` can be added to a child's environment: "NAME=value" with a name of at least
// one character (the text before the first '='), and no NUL anywhere, as the system would cut
// the text there. The value may be empty and may hold further '='.
[[nodiscard]] inline bool is_environment_entry(std::string_view entry) noexcept {
  const std::size_t equals = entry.find('=');
  return equals != std::string_view::npos && equals > 0 &&
         entry.find('\0') == std::string_view::npos;
}

// The name of an entry of an environment: the text before its first '=', where a '=' at the
// start belongs to the name (Windows keeps each drive's current directory as "=C:=C:\dir");
// the whole entry when it holds no other '='.
template <class Char>
[[nodiscard]] std::basic_string_view<Char> environment_name(
    std::basic_string_view<Char> entry) noexcept {
  return entry.substr(0, entry.find(Char('='), 1));
}

// The entries of a child's environment: those of `inherited` whose name no entry of `added` has,
// in their order, then those of `added`, each unless a later one has its name (the last one
// counts, as when the variables are set one after the other). `same_name(a, b)` says whether two
// names are the same: byte for byte on POSIX, regardless of case on Windows.
template <class Text, class SameName>
[[nodiscard]] std::vector<Text> merged_environment(std::span<const Text> inherited,
                                                   std::span<const Text> added,
                                                   SameName same_name) {
  using View = std::basic_string_view<typename Text::value_type>;
  const auto named_in = [&same_name](std::span<const Text> entries, const Text& entry) {
    const View name = environment_name(View(entry));
    return std::ranges::any_of(
        entries, [&](const Text& other) { return same_name(environment_name(View(other)), name); });
  };
  std::vector<Text> merged;
  merged.reserve(inherited.size() + added.size());
  for (const Text& entry : inherited) {
    if (!named_in(added, entry)) {
      merged.push_back(entry);
    }
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (!named_in(added.subspan(i + 1), added[i])) {
      merged.push_back(added[i]);
    }
  }
  return merged;
}

}  // namespace qel::process
