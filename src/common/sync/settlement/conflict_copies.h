// The names of conflict copies: where a sync that keeps both sides' versions writes the other
// side's version of a path, beside it, and how a copy is told from any other file. Pure:
// find_conflict_copies (qel/sync/status.h) walks a working tree by is_conflict_copy.
//
//   a note (.md .markdown .txt .org .rst .adoc .tex .text .wiki, in any case)
//     notes/todo.md      ->  notes/todo (conflict laptop 2027-01-04 101530).md
//   any other file, so that no program that loads its kind of file picks the copy up
//     settings.json      ->  settings.json.conflict-laptop-20270104-101530
//
// The time is that of the other side's commit, in UTC; "laptop" is the other side as
// other_side_of names it, made safe for a file name on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

// Whether a file named `name` (its last part) is a note by its extension: one of those above,
// compared without regard to ASCII case. A name that is all extension (".md") is not.
[[nodiscard]] bool is_note_name(std::string_view name) noexcept;

// `other_side` as it stands in a copy's name: what is not valid UTF-8 becomes U+FFFD, each of
// / \ : * ? " < > | and every control character (U+0000-U+001F, U+007F) becomes '-', and so do
// the dots it starts with; then it is cut to at most 40 bytes at a character boundary. Empty,
// it is "unknown".
[[nodiscard]] std::string conflict_copy_side(std::string_view other_side);

// The path of the conflict copy of `path` (relative to the top, "/" between parts) that holds
// `other_side`'s version, made at `unix_seconds` (UTC): in the directory of `path`, named by the
// rules above. The caller makes sure that `path` itself is no copy (is_conflict_copy), so that
// no copy of a copy is made, and that the name is free.
[[nodiscard]] std::string conflict_copy_name(std::string_view path, std::string_view other_side,
                                             std::int64_t unix_seconds);

// Whether the last part of `path` ("/"-separated) has the shape of a conflict copy of either
// kind: "<stem> (conflict <side> <4 digits>-<2>-<2> <6 digits>)<note extension>" with a stem and
// a side that are not empty, or "<name>.conflict-<side>-<8 digits>-<6 digits>" with a name and
// a side that are not empty. Digits are ASCII; the date is not checked further.
[[nodiscard]] bool is_conflict_copy(std::string_view path) noexcept;

// What a person calls the side that made a commit: the host name of its subject when the
// subject reads "<host>: sync ..." (the default message of a sync's commit; the text before the
// first ": sync ", trimmed), else `author_name` (trimmed). Only the subject's first line counts.
// Not made safe for a file name: conflict_copy_name does that.
[[nodiscard]] std::string other_side_of(std::string_view commit_subject,
                                        std::string_view author_name);

}  // namespace qel
