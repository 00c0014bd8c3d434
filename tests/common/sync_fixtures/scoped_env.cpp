#include "common/sync_fixtures/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ranges>

#include "common/base/system/environment.h"
#include "common/sync_fixtures/test_failure.h"

namespace qel::test {

std::optional<std::string> raw_env(std::string_view name) {
#ifdef _WIN32
  // Reading the raw UTF-16 value would need a wide-character path of its own; text is enough for
  // these tests (see the header's limits).
  return get_env_text(name);
#else
  // The temporary string supplies the terminating NUL that getenv needs and a string_view may
  // lack. The value is copied out below because a later change to the environment can invalidate
  // the pointer.
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
#endif
}

ScopedEnv::ScopedEnv(std::string_view name, std::optional<std::string_view> value) {
  set(name, value);
}

void ScopedEnv::set(std::string_view name, std::optional<std::string_view> value) {
  if (std::ranges::none_of(saved_, [&](const Saved& saved) { return saved.name == name; })) {
    saved_.push_back({std::string(name), raw_env(name)});
  }
  const auto changed = value ? set_env(name, *value) : unset_env(name);
  if (!changed) {
    ADD_FAILURE() << "cannot " << (value ? "set " : "remove ") << name << ": "
                  << error_text(changed.error());
  }
}

ScopedEnv::~ScopedEnv() {
  for (const Saved& saved : std::views::reverse(saved_)) {
    const auto restored =
        saved.previous ? set_env(saved.name, *saved.previous) : unset_env(saved.name);
    if (!restored) {
      // ADD_FAILURE records a non-fatal failure and returns: nothing is thrown from here.
      ADD_FAILURE() << "cannot " << (saved.previous ? "restore " : "remove ") << saved.name << ": "
                    << error_text(restored.error());
    }
  }
}

}  // namespace qel::test
