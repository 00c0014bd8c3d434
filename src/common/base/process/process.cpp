// The platform-neutral part of the process seam (process.h): its error category and the
// one-call run().
#include "common/base/process/process.h"

#include <string>
#include <utility>

namespace qel::process {
namespace {

class ProcessCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "process"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<ProcessErrc>(value)) {
      case ProcessErrc::kStatusTaken:
        return "exit status taken by another waiter in this process";
    }
    return "unknown process error";
  }

  [[nodiscard]] std::error_condition default_error_condition(int value) const noexcept override {
    if (static_cast<ProcessErrc>(value) == ProcessErrc::kStatusTaken) {
      return std::errc::no_child_process;
    }
    return {value, *this};
  }
};

}  // namespace

const std::error_category& process_category() noexcept {
  static const ProcessCategory category;
  return category;
}

std::error_code make_error_code(ProcessErrc error) noexcept {
  return {static_cast<int>(error), process_category()};
}

std::expected<Completed, std::error_code> run(const SpawnOptions& options,
                                              std::optional<std::string_view> input) {
  auto child = spawn(options);
  if (!child) {
    return std::unexpected(child.error());
  }
  // On an error the destructor ends and reaps the child.
  auto output = child->communicate(input);
  if (!output) {
    return std::unexpected(output.error());
  }
  const auto status = child->wait();
  if (!status) {
    return std::unexpected(status.error());
  }
  child->reap();
  return Completed{*status, std::move(*output)};
}

}  // namespace qel::process
