/*
 * Turns the text of a Sigma condition into a flat vector of nodes that refer to each other by
 * index. The scanner walks the UTF-8 text, the tokenizer cuts it into keywords, parentheses and
 * operands, and a recursive-descent parser adds nodes as it consumes those tokens. Operands are
 * resolved against the rule's selection names during parsing, so the nodes hold selection indexes
 * and the names must keep their order afterwards. Malformed text throws, while an unknown name
 * only becomes a node.
 */
#include "detection/condition.h"

#include <unicode/uchar.h>

#include "base/error.h"
#include "base/unicode.h"
#include "detection/wildcard.h"

namespace varnholt::detection {
namespace {

// Deeper nesting than this is no real condition; refusing it keeps the
// recursive parser and evaluator within a bounded stack.
constexpr int kMaxDepth = 200;

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return u_isalnum(static_cast<UChar32>(c));
}

bool is_pattern_char(char32_t c) { return is_word_char(c) || c == '*' || c == '?' || c == '-'; }

char32_t lower_ascii(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  bool done() const { return pos_ >= text_.size(); }
  std::string_view rest(size_t from) const { return text_.substr(from); }

  // Decodes the character at the cursor without moving it. The length is 0 only at the end of the
  // text, so a loop that adds it to pos_ always advances.
  char32_t peek(size_t* length) const {
    if (done()) {
      *length = 0;
      return 0;
    }
    char32_t c = decode_utf8(text_, pos_, length);
    if (*length == 0) *length = 1;  // a stray byte is a character that nothing accepts
    return c;
  }

  bool skip_space() {
    size_t start = pos_;
    size_t length;
    while (!done() && is_trim_space(peek(&length))) pos_ += length;
    return pos_ > start;
  }

  // Case-insensitive ASCII word.
  bool take_word(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (lower_ascii(static_cast<unsigned char>(text_[pos_ + i])) != static_cast<unsigned char>(word[i])) return false;
    }
    pos_ += word.size();
    return true;
  }

  bool take_pattern(std::string* out) {
    size_t start = pos_;
    size_t length;
    while (!done() && is_pattern_char(peek(&length))) pos_ += length;
    out->assign(text_.substr(start, pos_ - start));
    return pos_ > start;
  }

  bool at_word_boundary() const {
    size_t length;
    return done() || !is_word_char(peek(&length));
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// "1 of pattern" / "all of pattern" with any spacing and case; the token
// keeps the case of its parts and has one space between them.
bool take_quantifier(Scanner& s, std::string_view head, std::string* token) {
  // Each part moves the cursor, so a partial match has to go back to the start. For "allow", the
  // head "all" matches, no space follows, and the whole word is left for the later steps.
  size_t start = s.pos();
  std::string pattern;
  if (s.take_word(head) && s.skip_space()) {
    size_t of_start = s.pos();
    if (s.take_word("of") && s.skip_space() && s.take_pattern(&pattern)) {
      *token = std::string(s.rest(start).substr(0, head.size())) + " " +
               std::string(s.rest(of_start).substr(0, 2)) + " " + pattern;
      return true;
    }
  }
  s.seek(start);
  return false;
}

}  // namespace

std::vector<ConditionToken> tokenize_condition(std::string_view condition) {
  std::vector<ConditionToken> tokens;
  Scanner s(condition);
  while (true) {
    size_t before_space = s.pos();
    s.skip_space();
    if (s.done()) break;
    std::string text;
    // Quantifiers go first, or "1 of sel_*" would be cut into three operands.
    if (take_quantifier(s, "1", &text) || take_quantifier(s, "all", &text)) {
      tokens.push_back({ConditionToken::kOperand, std::move(text)});
      continue;
    }
    size_t start = s.pos();
    bool keyword = false;
    for (std::string_view word : {"and", "or", "not"}) {
      if (s.take_word(word)) {
        // "order" begins with "or", but the 'd' after it is a word character, so the cursor goes
        // back and the name is read whole below. A '-' does end a keyword: "not-x" gives the
        // keyword and then "-x".
        if (s.at_word_boundary()) {
          tokens.push_back({ConditionToken::kKeyword, std::string(word)});
          keyword = true;
          break;
        }
        s.seek(start);
      }
    }
    if (keyword) continue;
    size_t length;
    char32_t c = s.peek(&length);
    if (c == '(' || c == ')') {
      s.seek(start + 1);
      tokens.push_back({c == '(' ? ConditionToken::kOpen : ConditionToken::kClose, std::string(1, static_cast<char>(c))});
      continue;
    }
    if (s.take_pattern(&text)) {
      tokens.push_back({ConditionToken::kOperand, std::move(text)});
      continue;
    }
    throw ValueError("unsupported Sigma condition near: " + std::string(s.rest(before_space)));
  }
  if (tokens.empty()) throw ValueError("Sigma condition cannot be empty");
  return tokens;
}

namespace {

class Parser {
 public:
  Parser(std::vector<ConditionToken> tokens, const std::vector<std::string>& names)
      : tokens_(std::move(tokens)), names_(names) {}

  ParsedCondition parse() {
    ParsedCondition out;
    // Children are added before the node that refers to them, so the root is the last node and a
    // child's index is smaller than its parent's.
    size_t root = parse_or(0);
    if (pos_ < tokens_.size()) throw ValueError("unexpected token in Sigma condition: " + tokens_[pos_].text);
    out.nodes = std::move(nodes_);
    out.root = root;
    return out;
  }

 private:
  bool at_keyword(std::string_view word) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == ConditionToken::kKeyword && tokens_[pos_].text == word;
  }

  size_t add(ConditionNode node) {
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
  }

  // Both operator levels loop here instead of recursing, so a long chain adds no depth. In "a or b
  // and c" the operands become nodes 0, 1 and 2, the kAnd node 3 holds {1, 2} and the kOr node 4
  // holds {0, 3}. A lone operand is returned without a wrapping node.
  size_t parse_chain(int depth, std::string_view keyword, ConditionNode::Kind kind, size_t (Parser::*operand)(int)) {
    size_t first = (this->*operand)(depth);
    if (!at_keyword(keyword)) return first;
    ConditionNode chain{kind, 0, {}, {first}, {}};
    while (at_keyword(keyword)) {
      ++pos_;
      chain.children.push_back((this->*operand)(depth));
    }
    return add(std::move(chain));
  }

  size_t parse_or(int depth) { return parse_chain(depth, "or", ConditionNode::kOr, &Parser::parse_and); }
  size_t parse_and(int depth) { return parse_chain(depth, "and", ConditionNode::kAnd, &Parser::parse_not); }

  size_t parse_not(int depth) {
    if (!at_keyword("not")) return parse_primary(depth);
    // Each "not" and each open parenthesis takes one level of the same count, which starts at 0,
    // so 200 levels pass and the next one throws.
    if (depth >= kMaxDepth) throw ValueError("Sigma condition is nested too deeply");
    ++pos_;
    size_t operand = parse_not(depth + 1);
    return add({ConditionNode::kNot, 0, {}, {operand}, {}});
  }

  size_t parse_primary(int depth) {
    if (pos_ >= tokens_.size()) throw ValueError("unexpected end of Sigma condition");
    const ConditionToken& token = tokens_[pos_];
    if (token.kind == ConditionToken::kClose) throw ValueError("unexpected closing parenthesis in Sigma condition");
    ++pos_;
    if (token.kind == ConditionToken::kOpen) {
      if (depth >= kMaxDepth) throw ValueError("Sigma condition is nested too deeply");
      size_t inner = parse_or(depth + 1);
      if (pos_ >= tokens_.size() || tokens_[pos_].kind != ConditionToken::kClose) {
        throw ValueError("unclosed parenthesis in Sigma condition");
      }
      ++pos_;
      return inner;
    }
    return operand(token.text);
  }

  size_t operand(const std::string& text) {
    for (auto [prefix, kind] : {std::pair{std::string_view("1 of "), ConditionNode::kOneOf},
                                std::pair{std::string_view("all of "), ConditionNode::kAllOf}}) {
      // The prefixes are lower case while tokens keep their case, so "ALL of x" falls through to
      // the name lookup and, unless a selection has that name, ends as kUnknown.
      if (text.starts_with(prefix)) {
        WildcardPattern pattern(std::string_view(text).substr(prefix.size()));
        ConditionNode node{kind, 0, {}, {}, {}};
        // The pattern is expanded once, here. With no match the node is still added, with empty
        // candidates.
        for (size_t i = 0; i < names_.size(); ++i) {
          if (pattern.matches(names_[i])) node.candidates.push_back(i);
        }
        return add(std::move(node));
      }
    }
    // The comparison is exact: a '*' has no special meaning without a quantifier, and the first of
    // two equal names wins.
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == text) return add({ConditionNode::kSelection, i, {}, {}, {}});
    }
    return add({ConditionNode::kUnknown, 0, "unknown selection in condition: " + text, {}, {}});
  }

  std::vector<ConditionToken> tokens_;
  const std::vector<std::string>& names_;
  std::vector<ConditionNode> nodes_;
  size_t pos_ = 0;
};

}  // namespace

ParsedCondition parse_condition(std::string_view condition, const std::vector<std::string>& selection_names) {
  return Parser(tokenize_condition(condition), selection_names).parse();
}

}  // namespace varnholt::detection
