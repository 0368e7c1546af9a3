// Sigma condition expressions: tokenizing and parsing into a small tree.
//
// Precedence from loosest to tightest: or, and, not, primary. A primary is a
// parenthesised expression, a quantifier ("1 of pattern", "all of pattern",
// in exactly these lower-case forms) or a selection name. Names that are not
// selections become nodes that fail when evaluated, since a condition is only
// checked when an event reaches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnholt::detection {

struct ConditionToken {
  enum Kind { kKeyword, kOpen, kClose, kOperand } kind;
  std::string text;  // keywords lower-cased; whitespace runs inside an operand become one space
};

// Throws ValueError: "unsupported Sigma condition near: {rest}" or
// "Sigma condition cannot be empty".
std::vector<ConditionToken> tokenize_condition(std::string_view condition);

struct ConditionNode {
  enum Kind { kSelection, kUnknown, kNot, kAnd, kOr, kOneOf, kAllOf } kind;
  size_t selection = 0;            // kSelection: index into the rule's selections
  std::string message;             // kUnknown: the error it raises
  std::vector<size_t> children;    // kNot (one), kAnd and kOr (left to right)
  std::vector<size_t> candidates;  // kOneOf, kAllOf: matching selections in rule order
};

struct ParsedCondition {
  std::vector<ConditionNode> nodes;
  size_t root = 0;
};

// Parses against the rule's selection names (in rule order). Chains of the
// same operator become one node with many children, which evaluates exactly
// like the left-associated pairs. Throws ValueError with the parser's message.
ParsedCondition parse_condition(std::string_view condition, const std::vector<std::string>& selection_names);

}  // namespace varnholt::detection
