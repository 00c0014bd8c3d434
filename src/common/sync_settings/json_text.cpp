#include "common/sync_settings/json_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/text/utf8.h"

namespace qel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Objects with more members than this get a hash index for the duplicate-key check, so a
// file with many members still parses in linear time (ordered_map's own lookup is linear).
constexpr std::size_t kLinearLookupLimit = 8;

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// Open-addressing index from key to member slot for one object. It holds slot numbers only and
// compares against the keys stored in the object, so no key is copied and nothing is
// allocated per member.
class MemberIndex {
 public:
  [[nodiscard]] bool active() const { return !table_.empty(); }

  void build(const Json::object_t& members) {
    grow_to(members.size() * 4);
    std::size_t slot = 0;
    for (const auto& member : members) {
      insert(hash_key(member.first), slot++);
    }
  }

  [[nodiscard]] std::size_t find(const Json::object_t& members, std::string_view key,
                                 std::size_t hash) const {
    for (std::size_t i = hash & mask(); table_[i].slot != kNoSlot; i = (i + 1) & mask()) {
      if (table_[i].hash == hash &&
          (members.begin() + static_cast<std::ptrdiff_t>(table_[i].slot))->first == key) {
        return table_[i].slot;
      }
    }
    return kNoSlot;
  }

  void insert(std::size_t hash, std::size_t slot) {
    if ((used_ + 1) * 2 > table_.size()) {
      grow_to(table_.size() * 2);
    }
    std::size_t i = hash & mask();
    while (table_[i].slot != kNoSlot) {
      i = (i + 1) & mask();
    }
    table_[i] = Entry{hash, slot};
    ++used_;
  }

 private:
  struct Entry {
    std::size_t hash = 0;
    std::size_t slot = kNoSlot;
  };

  [[nodiscard]] std::size_t mask() const { return table_.size() - 1; }

  void grow_to(std::size_t wanted) {
    std::size_t size = 16;
    while (size < wanted) {
      size *= 2;
    }
    std::vector<Entry> old = std::exchange(table_, std::vector<Entry>(size));
    used_ = 0;
    for (const Entry& entry : old) {
      if (entry.slot != kNoSlot) {
        insert(entry.hash, entry.slot);
      }
    }
  }

  std::vector<Entry> table_;  // size is a power of two, at most half full
  std::size_t used_ = 0;
};

// SAX handler that builds the value itself instead of nlohmann's DOM parser: it stops at the
// depth limit before anything of the deeper level is allocated, and it controls where a
// repeated key lands.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json::binary(binary_t::container_type(value))); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = stack_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    std::size_t slot = kNoSlot;
    if (frame.index.active()) {
      const std::size_t hash = hash_key(name);
      slot = frame.index.find(members, name, hash);
      if (slot == kNoSlot) {
        slot = members.size();
        frame.index.insert(hash, slot);
        append_member(members, std::move(name));
      }
    } else {
      slot = linear_find(members, name);
      if (slot == kNoSlot) {
        slot = members.size();
        append_member(members, std::move(name));
        if (members.size() > kLinearLookupLimit) {
          frame.index.build(members);
        }
      }
    }
    frame.pending = &(members.begin() + static_cast<std::ptrdiff_t>(slot))->second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  [[nodiscard]] Json take_root() { return std::move(root_); }
  [[nodiscard]] std::string take_error() { return std::move(error_); }

 private:
  struct Frame {
    Json* container = nullptr;
    Json* pending = nullptr;  // the member value that the next value fills (objects only)
    MemberIndex index;        // in use once the object is big
  };

  static std::size_t linear_find(const Json::object_t& members, std::string_view name) {
    std::size_t slot = 0;
    for (const auto& member : members) {
      if (member.first == name) {
        return slot;
      }
      ++slot;
    }
    return kNoSlot;
  }

  // The vector's own emplace_back: ordered_map::emplace would search the members again.
  static void append_member(Json::object_t& members, std::string&& name) {
    members.emplace_back(std::move(name), nullptr);
  }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.container->is_array()) {
      auto& elements = frame.container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *frame.pending = std::move(value);
    return frame.pending;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // A container stays the last element of its parent while it is open, so the pointer
    // stays valid until close().
    Json* placed = place(std::move(container));
    stack_.push_back(Frame{placed, nullptr, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
};

void append_escaped(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      continue;
    }
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4U];
        out += kHex[byte & 0x0FU];
        break;
    }
  }
  out.append(text, run_start);
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, decode_utf8_lossy(text));
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

void append_newline_and_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Recursion is bounded by the depth of the value; values read by parse_json_text are at
// most kMaxJsonDepth deep.
void append_value(std::string& out, const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      out += value.dump();
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (bytes.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        append_newline_and_indent(out, depth + 1);
        append_integer(out, bytes[i]);
        if (i + 1 < bytes.size()) {
          out += ',';
        }
      }
      append_newline_and_indent(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        append_newline_and_indent(out, depth + 1);
        append_value(out, elements[i], depth + 1);
        if (i + 1 < elements.size()) {
          out += ',';
        }
      }
      append_newline_and_indent(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      std::size_t remaining = members.size();
      for (const auto& [name, member] : members) {
        append_newline_and_indent(out, depth + 1);
        append_string(out, name);
        out += ": ";
        append_value(out, member, depth + 1);
        if (--remaining > 0) {
          out += ',';
        }
      }
      append_newline_and_indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::expected<Json, std::string> parse_json_text(std::string_view text) {
  // The library skips a byte-order mark on its own; the file format forbids one.
  if (text.starts_with(kByteOrderMark)) {
    return std::unexpected("byte-order mark before the value");
  }
  // The library's lexer takes a NUL byte for the end of the input; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected("NUL byte in the text");
  }
  DomBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!parsed) {
    return std::unexpected(builder.take_error());
  }
  return builder.take_root();
}

std::string write_json_text(const Json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

}  // namespace qel
