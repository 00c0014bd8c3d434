/*
 * Changes environment variables and undoes the changes from a list of earlier values. Both set()
 * overloads go through remember(), which appends a name with its raw value to saved_ before the
 * variable is touched. The destructor walks saved_ backwards and writes those values back,
 * removing a variable that had none.
 */
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ranges>

#include "common/base/system/environment.h"
#include "support/test_failure.h"

#ifdef _WIN32
#include "common/base/system/environment_win.h"
#include "common/base/text/wide_text_win.h"
#endif

namespace qel::test {

std::optional<std::string> raw_env(std::string_view name) {
#ifdef _WIN32
  return get_env_text(name);
#else
  // The copy supplies the terminating NUL that getenv() needs and a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied at once, since a later change to the environment can invalidate the pointer.
  return std::string(value);
#endif
}

ScopedEnv::ScopedEnv(std::string_view name, std::optional<std::string_view> value) {
  set(name, value);
}

void ScopedEnv::remember(const NativeText& name) {
  // Names are compared exactly, while Windows ignores their case. Setting Path and then PATH there
  // saves two entries, the second holding the already changed value; restoring in reverse writes
  // the original last.
  if (std::ranges::any_of(saved_, [&](const Saved& saved) { return saved.name == name; })) {
    return;
  }
#ifdef _WIN32
  saved_.push_back({name, win::get_env_wide(name)});
#else
  saved_.push_back({name, raw_env(name)});
#endif
}

void ScopedEnv::set(std::string_view name, std::optional<std::string_view> value) {
#ifdef _WIN32
  // A name that is not UTF-8 cannot be set below either; that failure is reported there.
  if (const auto wide_name = win::utf8_to_wide(name)) {
    remember(*wide_name);
  }
#else
  // Must run before the change below, or the new value would be saved as the earlier one.
  remember(std::string(name));
#endif
  const auto changed = value ? set_env(name, *value) : unset_env(name);
  if (!changed) {
    ADD_FAILURE() << "cannot " << (value ? "set " : "remove ") << name << ": "
                  << error_text(changed.error());
  }
}

#ifdef _WIN32
ScopedEnv::ScopedEnv(const std::wstring& name, const std::optional<std::wstring>& value) {
  set(name, value);
}

void ScopedEnv::set(const std::wstring& name, const std::optional<std::wstring>& value) {
  remember(name);
  if (const auto changed = win::set_env_wide(name, value); !changed) {
    ADD_FAILURE() << "cannot " << (value ? "set " : "remove ") << win::wide_to_utf8_lossy(name)
                  << ": " << error_text(changed.error());
  }
}
#endif

ScopedEnv::~ScopedEnv() {
  for (const Saved& saved : std::views::reverse(saved_)) {
#ifdef _WIN32
    const auto restored = win::set_env_wide(saved.name, saved.previous);
    const std::string name = win::wide_to_utf8_lossy(saved.name);
#else
    const auto restored =
        saved.previous ? set_env(saved.name, *saved.previous) : unset_env(saved.name);
    const std::string& name = saved.name;
#endif
    if (!restored) {
      // ADD_FAILURE records a non-fatal failure and returns: nothing is thrown from here.
      ADD_FAILURE() << "cannot " << (saved.previous ? "restore " : "remove ") << name << ": "
                    << error_text(restored.error());
    }
  }
}

}  // namespace qel::test
