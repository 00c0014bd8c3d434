// Collects the bytes read from one output pipe of a child, for the process code of every platform
// and its tests. Internal to qel_git.
//
// Bytes are read into chunks that grow with the amount collected (up to a fixed size) and are
// put together once, with the exact size, when the stream has ended. Growing a single string
// instead would, at each growth, keep the old and the new buffer alive at once and leave up to
// twice the needed capacity; here the peak stays near the bytes collected plus one chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel::process::detail {

class OutputCollector {
 public:
  // Space to read into: the free end of the current chunk, never empty. Allocates a new chunk
  // when the current one is full (std::bad_alloc when that fails).
  [[nodiscard]] std::span<char> free_space();

  // Records that the first `count` bytes of the last free_space() were filled.
  void commit(std::size_t count) noexcept;

  // All bytes collected so far, in order, in a string of exactly their size. Releases every
  // chunk as it is copied; the collector is empty afterwards.
  [[nodiscard]] std::string take();

  // Bytes collected so far.
  [[nodiscard]] std::size_t size() const noexcept { return total_; }

  static constexpr std::size_t kFirstChunk = 16 * 1024;
  static constexpr std::size_t kLargestChunk = 64 * 1024 * 1024;

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t total_ = 0;
};

}  // namespace qel::process::detail
