#include "detection/wildcard.h"

#include "base/unicode.h"

namespace varnholt::detection {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t length;
    char32_t cp = decode_utf8(text, i, &length);
    if (length == 0) {  // not UTF-8: treat the byte as a character of its own
      cp = static_cast<unsigned char>(text[i]);
      length = 1;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

}  // namespace

WildcardPattern::WildcardPattern(std::string_view pattern) {
  std::vector<char32_t> p = code_points(pattern);
  auto add_literal = [&](char32_t c) {
    if (tokens_.empty() || tokens_.back().kind != Token::kLiteral) tokens_.push_back({Token::kLiteral, {}, {}, false});
    append_utf8(tokens_.back().literal, c);
  };
  size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i++];
    if (c == '*') {
      if (tokens_.empty() || tokens_.back().kind != Token::kAnyRun) tokens_.push_back({Token::kAnyRun, {}, {}, false});
    } else if (c == '?') {
      tokens_.push_back({Token::kAnyOne, {}, {}, false});
    } else if (c == '[') {
      // The set runs to the first `]` after an optional `!` and an optional
      // leading `]`, which is then a member.
      size_t j = i;
      if (j < p.size() && p[j] == '!') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) {
        add_literal('[');
        continue;
      }
      Token set{Token::kSet, {}, {}, false};
      size_t k = i;
      if (p[k] == '!') {
        set.negated = true;
        ++k;
      }
      while (k < j) {
        if (k + 2 < j && p[k + 1] == '-') {
          // A reversed range such as z-a holds nothing.
          if (p[k] <= p[k + 2]) set.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          set.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      tokens_.push_back(std::move(set));
      i = j + 1;
    } else {
      add_literal(c);
    }
  }

  // Most patterns in rules are a literal with stars at its ends; those match
  // with one comparison instead of the general backtracking walk.
  auto kind_at = [&](size_t n) { return tokens_[n].kind; };
  if (tokens_.empty()) {
    shape_ = Shape::kLiteral;
  } else if (tokens_.size() == 1 && kind_at(0) == Token::kLiteral) {
    shape_ = Shape::kLiteral;
    literal_ = tokens_[0].literal;
  } else if (tokens_.size() == 2 && kind_at(0) == Token::kLiteral && kind_at(1) == Token::kAnyRun) {
    shape_ = Shape::kPrefix;
    literal_ = tokens_[0].literal;
  } else if (tokens_.size() == 2 && kind_at(0) == Token::kAnyRun && kind_at(1) == Token::kLiteral) {
    shape_ = Shape::kSuffix;
    literal_ = tokens_[1].literal;
  } else if (tokens_.size() == 3 && kind_at(0) == Token::kAnyRun && kind_at(1) == Token::kLiteral &&
             kind_at(2) == Token::kAnyRun) {
    shape_ = Shape::kContains;
    literal_ = tokens_[1].literal;
  } else if (tokens_.size() == 1 && kind_at(0) == Token::kAnyRun) {
    shape_ = Shape::kContains;  // empty literal: everything matches
  }
}

bool WildcardPattern::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::kLiteral: return text == literal_;
    case Shape::kPrefix: return text.starts_with(literal_);
    case Shape::kSuffix: return text.ends_with(literal_);
    case Shape::kContains: return text.find(literal_) != std::string_view::npos;
    case Shape::kGeneral: return match_general(text);
  }
  return false;
}

bool WildcardPattern::match_one(const Token& token, char32_t c) {
  if (token.kind == Token::kAnyOne) return true;
  bool in = false;
  for (auto [low, high] : token.ranges) {
    if (c >= low && c <= high) {
      in = true;
      break;
    }
  }
  return in != token.negated;
}

// Classic glob walk: on a mismatch, go back to the last `*` and let it take
// one more character. Every token but `*` consumes a fixed text, so this is
// correct and needs no recursion.
bool WildcardPattern::match_general(std::string_view text) const {
  size_t t = 0;       // token index
  size_t pos = 0;     // byte offset in text
  size_t star_token = SIZE_MAX;
  size_t star_pos = 0;
  auto next_char = [&](size_t at, size_t* length) {
    char32_t cp = decode_utf8(text, at, length);
    if (*length == 0) {
      *length = 1;
      cp = static_cast<unsigned char>(text[at]);
    }
    return cp;
  };
  while (true) {
    if (t < tokens_.size()) {
      const Token& token = tokens_[t];
      if (token.kind == Token::kAnyRun) {
        star_token = t++;
        star_pos = pos;
        continue;
      }
      if (token.kind == Token::kLiteral) {
        if (text.substr(pos).starts_with(token.literal)) {
          pos += token.literal.size();
          ++t;
          continue;
        }
      } else if (pos < text.size()) {
        size_t length;
        char32_t c = next_char(pos, &length);
        if (match_one(token, c)) {
          pos += length;
          ++t;
          continue;
        }
      }
    } else if (pos == text.size()) {
      return true;
    }
    // Mismatch: let the last star swallow one more character.
    if (star_token == SIZE_MAX || star_pos >= text.size()) return false;
    size_t length;
    next_char(star_pos, &length);
    star_pos += length;
    pos = star_pos;
    t = star_token + 1;
  }
}

}  // namespace varnholt::detection
