// Parameterised tests whose cases are structs with a `name`: GoogleTest shows such a case by its
// name and names each generated test after it.
//
// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the case type, so a
// test file brings this one there with `using test::PrintTo;` beside its case types, and passes
// CaseName{} to INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace qel::test {

// Prints a case as its name.
template <typename Case>
  requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Names each generated test after its case's `name`.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& test) const {
    return std::string(test.param.name);
  }
};

}  // namespace qel::test
