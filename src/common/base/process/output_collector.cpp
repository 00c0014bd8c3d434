#include "common/base/process/output_collector.h"

#include <algorithm>
#include <cstring>

namespace qel::process::detail {

std::span<char> OutputCollector::free_space() {
  if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
    // Each new chunk is as large as everything before it (within bounds), so the number of
    // chunks grows with the logarithm of the size while little room is left unused.
    const std::size_t capacity = std::clamp(total_, kFirstChunk, kLargestChunk);
    // Not zero-filled: pages that are never read into are never touched.
    chunks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
  }
  Chunk& chunk = chunks_.back();
  return {chunk.data.get() + chunk.used, chunk.capacity - chunk.used};
}

void OutputCollector::commit(std::size_t count) noexcept {
  chunks_.back().used += count;
  total_ += count;
}

std::string OutputCollector::take() {
  std::string out;
  if (total_ != 0) {
    // The size argument is not used: g++ 12's library passes the capacity there.
    out.resize_and_overwrite(total_, [this](char* data, std::size_t /*capacity*/) {
      std::size_t at = 0;
      for (Chunk& chunk : chunks_) {
        std::memcpy(data + at, chunk.data.get(), chunk.used);
        at += chunk.used;
        chunk.data.reset();  // give the memory back before the next copy
      }
      return at;
    });
  }
  chunks_.clear();
  total_ = 0;
  return out;
}

}  // namespace qel::process::detail
