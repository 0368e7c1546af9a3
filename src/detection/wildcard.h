// Shell-style wildcard patterns over whole texts.
//
// `*` matches any run of characters (line breaks included), `?` any one
// character, `[...]` one character of a set with ranges and `[!...]` one
// character outside it; a `[` without a closing `]` is literal. Characters
// are code points, so `?` matches one "é" however many bytes it takes.
// Matching is exact; callers fold case first when they want it ignored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::detection {

class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern);

  bool matches(std::string_view text) const;

  // True when the pattern holds no wildcard at all and matching is equality.
  bool is_literal() const { return shape_ == Shape::kLiteral; }

 private:
  enum class Shape { kLiteral, kPrefix, kSuffix, kContains, kGeneral };
  struct Token {
    enum Kind { kLiteral, kAnyRun, kAnyOne, kSet } kind;
    std::string literal;                              // kLiteral
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kSet
    bool negated = false;                             // kSet
  };

  bool match_general(std::string_view text) const;
  static bool match_one(const Token& token, char32_t c);

  Shape shape_ = Shape::kGeneral;
  std::string literal_;  // the fixed part for the simple shapes
  std::vector<Token> tokens_;
};

}  // namespace varnholt::detection
