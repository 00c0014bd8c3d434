// The platform-neutral part of the process seam (process.h): its error category, ChildProcess
// over the platform's Impl (child_process_impl.h), and the one-call run().
#include "common/base/process/process.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/process/child_process_impl.h"

namespace qel::process {
namespace {

// Calls on a ChildProcess pass through impl_ to the platform's object, and the two flags kept
// there decide whether communicate() and wait() are let through. run() drives one child through
// spawn, communicate, wait and reap, and an early return leaves the cleanup to the destructor.
// Moving a child away empties its impl_, which only the destructor and move assignment check for,
// so a moved-from child may only be destroyed or assigned to.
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

  // Lets a caller test for std::errc::no_child_process alone: kStatusTaken matches it here, and
  // wait() after reap() returns that very code.
  [[nodiscard]] std::error_condition default_error_condition(int value) const noexcept override {
    if (static_cast<ProcessErrc>(value) == ProcessErrc::kStatusTaken) {
      return std::errc::no_child_process;
    }
    return {value, *this};
  }
};

}  // namespace

const std::error_category& process_category() noexcept {
  // Error categories compare by address, so every code must refer to this one object.
  static const ProcessCategory category;
  return category;
}

std::error_code make_error_code(ProcessErrc error) noexcept {
  return {static_cast<int>(error), process_category()};
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this test, a self-move would end the child it is meant to keep.
  if (this != &other) {
    if (impl_) {
      // Terminate comes first because reap() waits for a child that is still running.
      impl_->terminate();
      impl_->reap();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Never leave a process, a zombie or a handle behind, whatever path led here.
  if (impl_) {
    impl_->terminate();
    impl_->reap();
  }
}

std::uint32_t ChildProcess::id() const noexcept {
  return impl_->id();
}

std::expected<Output, std::error_code> ChildProcess::communicate(
    std::optional<std::string_view> input) {
  if (impl_->communicated) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  // Set before the call, so an attempt that fails also counts and a second one gets
  // operation_not_permitted.
  impl_->communicated = true;
  return impl_->communicate(input);
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (impl_->reaped) {
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  }
  return impl_->wait();
}

void ChildProcess::reap() noexcept {
  impl_->reap();
}

void ChildProcess::terminate() const noexcept {
  impl_->terminate();
}

void ChildProcess::stop(std::chrono::nanoseconds grace) const noexcept {
  impl_->stop(grace);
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
  // Waiting only after the outputs have ended keeps a child from blocking on a full pipe that
  // nobody reads.
  const auto status = child->wait();
  if (!status) {
    return std::unexpected(status.error());
  }
  // The status must be fetched before this, since wait() refuses once the child is reaped.
  child->reap();
  return Completed{*status, std::move(*output)};
}

}  // namespace qel::process
