/*
 * Compiles URL pattern text into one matcher per URL component and tests parsed URLs against them.
 * `url_pattern_parse` first runs `ConstructorParser`, which tokenises the text leniently and walks
 * a state machine to cut it into component pattern strings, then fills in defaults. Each component
 * string is then tokenised strictly and turned by `PatternParser` into `Part`s, with every run of
 * fixed text passed through that component's canonicalising encoder. A component with a custom
 * "(...)" group is compiled to one `std::regex`; any other component becomes a `ByteNfa`. The
 * protocol must be compiled before the pathname, because whether it can match a special scheme
 * decides how the pathname is canonicalised and split.
 */
#include "manifest/url_pattern.h"

#include <cctype>
#include <functional>
#include <optional>
#include <regex>
#include <vector>

namespace ql::manifest {

namespace {

using Error = std::string;
template <typename T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// Tokens of a pattern string.

enum class TokenType {
  // `kOtherModifier` covers "+" and "?"; "*" has its own type because it can be a modifier or a
  // full wildcard. `kInvalidChar` is only produced by lenient tokenising.
  kOpen, kClose, kRegexp, kName, kChar, kEscapedChar, kOtherModifier, kAsterisk, kEnd, kInvalidChar,
};

// `value` is not always the token's source text. For a name it omits the ":", for a regexp it
// omits the parentheses, and for an escaped char it omits the backslash. `index` always points at
// the token's first byte.
struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string value;
};

// Strict tokenising fails on a malformed name or group; lenient tokenising (used to split the
// constructor text into components) keeps such text as invalid-char tokens.
enum class TokenizePolicy { kStrict, kLenient };

// Returns the byte length of the UTF-8 sequence whose lead byte is at `i`, not an end index. For
// example C3 A9 gives (0xC3 & 0xE0) == 0xC0, so 2. Continuation bytes, invalid lead bytes and
// sequences cut short by the end of input count as 1.
std::size_t code_point_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return i + len > s.size() ? 1 : len;
}

// Identifier characters of a ":name". Every non-ASCII character counts as one.
bool is_name_char(unsigned char c, bool first) {
  // Only the lead byte is tested here; the caller then skips the rest of the sequence with
  // `code_point_length`.
  if (c >= 0x80) return true;
  if (std::isalpha(c) || c == '$' || c == '_') return true;
  return !first && std::isdigit(c);
}

// Reads the input in one pass. Each branch appends a token and moves `index` past the consumed
// bytes. A `kEnd` token is always appended last, so a successful result is never empty and always
// ends in `kEnd`; `safe_token` in the constructor parser relies on this.
Result<std::vector<Token>> tokenize(std::string_view input, TokenizePolicy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  const std::size_t n = input.size();
  // The token records the current `index` as its start before `index` moves to `next`. The value
  // is the given substring, which may be narrower than the token's span.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, std::string(input.substr(value_pos, value_len))});
    index = next;
  };
  // Returns false when tokenising must stop with an error.
  auto tokenizing_error = [&](std::size_t next, std::size_t value_pos) {
    if (policy == TokenizePolicy::kStrict) return false;
    add(TokenType::kInvalidChar, next, value_pos, next - value_pos);
    return true;
  };
  // `index` still holds the start of the offending token here, because no `add` ran for it.
  auto fail = [&](std::string_view why) -> Result<std::vector<Token>> {
    return std::unexpected(std::string(why) + " at offset " + std::to_string(index));
  };

  while (index < n) {
    // `next` is the offset just past the current code point.
    const std::size_t next = index + code_point_length(input, index);
    const char c = input[index];
    if (c == '*') {
      add(TokenType::kAsterisk, next, index, next - index);
    } else if (c == '+' || c == '?') {
      add(TokenType::kOtherModifier, next, index, next - index);
    } else if (c == '\\') {
      // A trailing backslash has nothing to escape. In lenient mode it becomes a "\" invalid-char
      // token and the loop ends.
      if (next >= n) {
        if (!tokenizing_error(next, index)) return fail("a trailing \"\\\"");
        continue;
      }
      // The token spans the backslash and the escaped code point, but its value is only the
      // escaped code point. For example "\:" yields value ":".
      const std::size_t escaped_end = next + code_point_length(input, next);
      add(TokenType::kEscapedChar, escaped_end, next, escaped_end - next);
    } else if (c == '{') {
      add(TokenType::kOpen, next, index, next - index);
    } else if (c == '}') {
      add(TokenType::kClose, next, index, next - index);
    } else if (c == ':') {
      // The first name character may not be a digit, so ":a1" gives the name "a1". In lenient mode
      // ":1" becomes a lone ":" invalid-char token followed by a char token "1".
      const std::size_t start = next;
      std::size_t pos = start;
      while (pos < n && is_name_char(static_cast<unsigned char>(input[pos]), pos == start)) {
        pos += code_point_length(input, pos);
      }
      if (pos <= start) {
        if (!tokenizing_error(start, index)) return fail("a \":\" without a name");
        continue;
      }
      add(TokenType::kName, pos, start, pos - start);
    } else if (c == '(') {
      // Scans to the matching ")". It rejects non-ASCII bytes, a "?" right after the opening "(",
      // a backslash followed by the end or by a non-ASCII byte, and any nested "(" not followed by
      // "?". Escaped pairs are skipped two bytes at a time, so "\)" does not close the group.
      int depth = 1;
      const std::size_t start = next;
      std::size_t pos = start;
      bool bad = false;
      while (pos < n) {
        const auto rc = static_cast<unsigned char>(input[pos]);
        if (rc >= 0x80 || (pos == start && rc == '?')) {
          bad = true;
          break;
        }
        if (rc == '\\') {
          if (pos + 1 >= n || static_cast<unsigned char>(input[pos + 1]) >= 0x80) {
            bad = true;
            break;
          }
          pos += 2;
          continue;
        }
        if (rc == ')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (rc == '(') {
          ++depth;
          if (pos + 1 >= n || input[pos + 1] != '?') {
            bad = true;
            break;
          }
        }
        ++pos;
      }
      // Reaching the end without closing leaves `depth` above zero. `pos - start - 1 == 0` is the
      // empty group "()". Because of short-circuiting, the subtraction only runs once the group is
      // closed, so it cannot wrap.
      if (bad || depth != 0 || pos - start - 1 == 0) {
        if (!tokenizing_error(start, index)) return fail("an invalid \"(...)\" group");
        continue;
      }
      // `pos` is past the closing ")", so the value drops it. "(\d+)" yields "\d+".
      add(TokenType::kRegexp, pos, start, pos - start - 1);
    } else {
      add(TokenType::kChar, next, index, next - index);
    }
  }
  add(TokenType::kEnd, index, index, 0);
  return tokens;
}

// ---------------------------------------------------------------------------------------------
// Parts of a component pattern.

enum class PartType { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class Modifier { kNone, kOptional, kZeroOrMore, kOneOrMore };

// Every non-text part has a `name`: either the ":name" or a decimal number assigned in order.
// `prefix` and `suffix` are only set for group parts and are already encoded.
struct Part {
  PartType type = PartType::kFixedText;
  std::string value;  // fixed text, or the regexp of a kRegexp part
  Modifier modifier = Modifier::kNone;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// `delimiter` is the byte a segment wildcard may not match. `prefix` is the single character that,
// written right before a name or wildcard, becomes that group's prefix instead of fixed text.
struct Options {
  std::string delimiter;  // "" or one character
  std::string prefix;     // "" or one character
};

// Components without segments: a segment wildcard may match any bytes, and no character is
// absorbed as a prefix.
const Options kDefaultOptions{"", ""};
// Host names split at "."; no prefix character is absorbed.
const Options kHostnameOptions{".", ""};
// Paths split at "/", and a "/" written before ":name" or "*" belongs to that group. This is why
// an optional "/:id?" can drop its slash as well.
const Options kPathnameOptions{"/", "/"};

constexpr std::string_view kFullWildcardRegexp = ".*";

// Puts a backslash before each regular-expression syntax character and before "/". For example
// "a.b" becomes "a\.b".
std::string escape_regexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Pathname options give "[^\/]+?" and hostname options "[^\.]+?". With no delimiter the result is
// "[^]+?", which the parser only uses as a marker and which `generate_regexp` rewrites.
std::string segment_wildcard_regexp(const Options& options) {
  return "[^" + escape_regexp(options.delimiter) + "]+?";
}

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

// Consumes tokens left to right. Fixed text gathers in `pending_` until a group or the end forces
// it out as one encoded `kFixedText` part, so adjacent characters form one part. `options_` is a
// reference, so the `Options` passed in must outlive the parser; the callers pass the namespace
// constants.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const Options& options, EncodingCallback encode)
      : tokens_(std::move(tokens)),
        options_(options),
        encode_(std::move(encode)),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each pass tries char, then name, then regexp or asterisk. Pathname "/a:id" shows the order:
  // "/" alone becomes pending text. Then "a" is followed by the name "id", but "a" is not the
  // prefix character, so it joins the pending text, "/a" is flushed as fixed text, and "id"
  // becomes a group with no prefix.
  Result<std::vector<Part>> parse() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::kChar);
      const Token* name_token = try_consume(TokenType::kName);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? char_token->value : "";
        // Only a char equal to the options' prefix character stays a group prefix; any other char
        // is ordinary text in front of the group.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        if (auto r = flush_pending(); !r) return std::unexpected(r.error());
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, "", modifier); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      // A char not followed by a name or group, or an escaped char, is plain text.
      const Token* fixed = char_token ? char_token : try_consume(TokenType::kEscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // A "{...}" group has optional text, an optional name or regexp, more text, a required "}"
      // and an optional modifier. "{/:id}?" gives prefix "/", name "id", suffix "" and
      // `kOptional`.
      if (try_consume(TokenType::kOpen)) {
        const std::string prefix = consume_text();
        const Token* inner_name = try_consume(TokenType::kName);
        const Token* inner_regexp = try_consume_regexp_or_wildcard(inner_name);
        const std::string suffix = consume_text();
        if (!try_consume(TokenType::kClose)) return std::unexpected(std::string("an unclosed \"{\" group"));
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, inner_name, inner_regexp, suffix, modifier); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      // Anything else can only be the end. A stray "}" or a modifier with nothing to modify is
      // reported with its offset. Consuming `kEnd` leaves `index_` at the end, which ends the
      // loop.
      if (auto r = flush_pending(); !r) return std::unexpected(r.error());
      if (!try_consume(TokenType::kEnd)) {
        return std::unexpected("an unexpected \"" + tokens_[index_].value + "\" at offset " +
                               std::to_string(tokens_[index_].index));
      }
    }
    return std::move(parts_);
  }

 private:
  // The returned pointer points into `tokens_`. It stays valid because the vector is not changed
  // after construction.
  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    const Token* t = try_consume(TokenType::kOtherModifier);
    return t ? t : try_consume(TokenType::kAsterisk);
  }
  // "*" is a full wildcard only when no name came first. In ":id*" the name is taken and the "*"
  // is later read as a zero-or-more modifier.
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = try_consume(TokenType::kRegexp);
    if (!name_token && !t) t = try_consume(TokenType::kAsterisk);
    return t;
  }
  // Gathers the literal text inside "{...}" up to the name, regexp or "}".
  std::string consume_text() {
    std::string text;
    for (;;) {
      const Token* t = try_consume(TokenType::kChar);
      if (!t) t = try_consume(TokenType::kEscapedChar);
      if (!t) break;
      text += t->value;
    }
    return text;
  }
  // Encodes the pending text before it becomes a part. On encoder failure `pending_` is left as is
  // and the error propagates.
  Result<void> flush_pending() {
    if (pending_.empty()) return {};
    auto encoded = encode_(pending_);
    if (!encoded) return std::unexpected(encoded.error());
    pending_.clear();
    parts_.push_back({PartType::kFixedText, *encoded, Modifier::kNone, "", "", ""});
    return {};
  }
  // There are three outcomes. A "{text}" with no name, regexp or modifier merges into the pending
  // text. A "{text}" with a modifier becomes a fixed-text part carrying that modifier, and an
  // empty "{}" with a modifier yields nothing. Anything else becomes a group part.
  Result<void> add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                        const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::kNone;
    if (modifier_token) {
      modifier = modifier_token->value == "?"   ? Modifier::kOptional
                 : modifier_token->value == "*" ? Modifier::kZeroOrMore
                                                : Modifier::kOneOrMore;
    }
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::kNone) {
      pending_ += prefix;
      return {};
    }
    // Pending text is flushed first, so it stays ahead of this part.
    if (auto r = flush_pending(); !r) return r;
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return {};
      auto encoded = encode_(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      parts_.push_back({PartType::kFixedText, *encoded, modifier, "", "", ""});
      return {};
    }
    // Without an explicit regexp a named group matches one segment. An asterisk matches
    // everything.
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::kAsterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    // A custom regexp spelled exactly like the segment wildcard or ".*" is reclassified as that
    // wildcard. This keeps "(.*)" on the automaton path instead of the `std::regex` path.
    PartType type = PartType::kRegexp;
    if (regexp_value == segment_wildcard_) {
      type = PartType::kSegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::kFullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = name_token->value;
    } else {
      // Unnamed groups are numbered from 0 in order of appearance. The first "*" of a pattern is
      // named "0".
      name = std::to_string(next_numeric_name_++);
    }
    // Names must be unique within a component, so ":a/:a" fails. Fixed-text parts have empty names
    // and are skipped.
    for (const Part& p : parts_) {
      if (p.type != PartType::kFixedText && p.name == name) {
        return std::unexpected("the group name \"" + name + "\" twice");
      }
    }
    // Prefix and suffix go through the same component encoder as other fixed text.
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    parts_.push_back({type, regexp_value, modifier, name, *encoded_prefix, *encoded_suffix});
    return {};
  }

  std::vector<Token> tokens_;
  const Options& options_;
  EncodingCallback encode_;
  // The segment-wildcard text for these options, kept so that `add_part` can recognise and
  // reclassify it.
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  // Cursor into `tokens_`, moved only by `try_consume`.
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Matching: a Thompson automaton over bytes, built from the parts as the standard's regular
// expression would read. URL components arrive percent-encoded and without line breaks, so
// byte classes agree with the standard's code point classes.

class ByteNfa {
 public:
  // `kNotByte` accepts any byte except `byte`, and `kAnyByte` accepts every byte. `kSplit`
  // consumes nothing and branches to both outs. `kAccept` is the end of the whole pattern.
  enum class Kind : std::uint8_t { kByte, kNotByte, kAnyByte, kSplit, kAccept };
  // `out` is the following state. `out1` is used only by splits. A value of -1 means not yet
  // linked.
  struct State {
    Kind kind;
    unsigned char byte = 0;
    int out = -1;
    int out1 = -1;
  };
  // Builds the states of a piece that continues at `next`; returns the piece's first state.
  using Piece = std::function<int(ByteNfa&, int next)>;

  // States are only appended, so an index returned here stays valid.
  int add(State s) {
    states_.push_back(s);
    return static_cast<int>(states_.size()) - 1;
  }
  // The accept state is created first, and the whole pattern is built backwards from it.
  void set_start(const Piece& whole) {
    const int accept = add({Kind::kAccept});
    start_ = whole(*this, accept);
  }

  // Builds back to front so that each byte state can point at the state after it. For "ab" the
  // state for "b" links to `next`, the state for "a" links to "b", and "a" is returned. Empty text
  // adds nothing and returns `next`.
  static Piece literal(std::string text) {
    return [text = std::move(text)](ByteNfa& nfa, int next) {
      for (auto it = text.rbegin(); it != text.rend(); ++it) {
        next = nfa.add({Kind::kByte, static_cast<unsigned char>(*it), next});
      }
      return next;
    };
  }
  static Piece one(Kind kind, unsigned char byte = 0) {
    return [kind, byte](ByteNfa& nfa, int next) { return nfa.add({kind, byte, next}); };
  }
  // The last piece is built first, because each piece needs the start of its successor.
  static Piece sequence(std::vector<Piece> pieces) {
    return [pieces = std::move(pieces)](ByteNfa& nfa, int next) {
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) next = (*it)(nfa, next);
      return next;
    };
  }
  // `kOptional` builds split -> body -> next, with a skip edge to next. `kZeroOrMore` makes the
  // body loop back to the split. `kOneOrMore` enters the body first and loops through the split
  // afterwards. The split is added before the body so the body's loop can target it, and its outs
  // are filled in afterwards.
  static Piece repeat(Piece body, Modifier modifier) {
    if (modifier == Modifier::kNone) return body;
    return [body = std::move(body), modifier](ByteNfa& nfa, int next) {
      const int split = nfa.add({Kind::kSplit});
      const int body_start = body(nfa, modifier == Modifier::kOptional ? next : split);
      nfa.states_[split].out = body_start;
      nfa.states_[split].out1 = next;
      return modifier == Modifier::kOneOrMore ? body_start : split;
    };
  }

  // Tracks every live state at once, so the cost is input length times state count and there is no
  // backtracking. Acceptance is tested only after the last byte, so a match must cover the whole
  // input. Greedy and lazy forms therefore give the same answer.
  bool matches(std::string_view input) const {
    std::vector<int> current, following;
    std::vector<std::size_t> seen(states_.size(), 0);
    std::size_t generation = 1;
    std::vector<int> stack;
    // Follows split edges from `first` and adds the non-split states reached to `set`. `seen` is
    // stamped with the current `generation` instead of being cleared, and it also ends split loops
    // whose body can match nothing.
    auto close_over = [&](std::vector<int>& set, int first) {
      stack.push_back(first);
      while (!stack.empty()) {
        const int s = stack.back();
        stack.pop_back();
        if (seen[s] == generation) continue;
        seen[s] = generation;
        if (states_[s].kind == Kind::kSplit) {
          stack.push_back(states_[s].out1);
          stack.push_back(states_[s].out);
        } else {
          set.push_back(s);
        }
      }
    };
    close_over(current, start_);
    for (char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      ++generation;
      following.clear();
      for (int s : current) {
        const State& st = states_[s];
        const bool step = (st.kind == Kind::kByte && st.byte == c) ||
                          (st.kind == Kind::kNotByte && st.byte != c) || st.kind == Kind::kAnyByte;
        if (step) close_over(following, st.out);
      }
      current.swap(following);
      // Once no state survives a byte, no later byte can lead to acceptance.
      if (current.empty()) return false;
    }
    for (int s : current) {
      if (states_[s].kind == Kind::kAccept) return true;
    }
    return false;
  }

 private:
  std::vector<State> states_;
  int start_ = -1;
};

// Turns parts into pieces with the same meaning as `generate_regexp` would give them. A segment
// wildcard becomes one or more non-delimiter bytes, or one or more of any byte when there is no
// delimiter. A full wildcard becomes zero or more of any byte.
ByteNfa build_nfa(const std::vector<Part>& parts, const Options& options) {
  using P = ByteNfa::Piece;
  std::vector<P> pieces;
  for (const Part& part : parts) {
    if (part.type == PartType::kFixedText) {
      pieces.push_back(ByteNfa::repeat(ByteNfa::literal(part.value), part.modifier));
      continue;
    }
    P wildcard;
    if (part.type == PartType::kSegmentWildcard && !options.delimiter.empty()) {
      const auto delimiter = static_cast<unsigned char>(options.delimiter[0]);
      wildcard = ByteNfa::repeat(ByteNfa::one(ByteNfa::Kind::kNotByte, delimiter), Modifier::kOneOrMore);
    } else if (part.type == PartType::kSegmentWildcard) {
      wildcard = ByteNfa::repeat(ByteNfa::one(ByteNfa::Kind::kAnyByte), Modifier::kOneOrMore);
    } else {
      wildcard = ByteNfa::repeat(ByteNfa::one(ByteNfa::Kind::kAnyByte), Modifier::kZeroOrMore);
    }
    // A bare group repeats the wildcard itself. A single or optional group with affixes wraps
    // prefix, wildcard and suffix as one unit.
    if (part.prefix.empty() && part.suffix.empty()) {
      pieces.push_back(ByteNfa::repeat(wildcard, part.modifier));
    } else if (part.modifier == Modifier::kNone || part.modifier == Modifier::kOptional) {
      pieces.push_back(ByteNfa::repeat(
          ByteNfa::sequence({ByteNfa::literal(part.prefix), wildcard, ByteNfa::literal(part.suffix)}),
          part.modifier));
    } else {
      // prefix W (suffix prefix W)* suffix, the whole optional for "*".
      P repeated = ByteNfa::repeat(
          ByteNfa::sequence({ByteNfa::literal(part.suffix + part.prefix), wildcard}), Modifier::kZeroOrMore);
      // Pathname "/:id+" has prefix "/" and no suffix. It becomes "/" W ("/" W)*, which accepts
      // "/a/b" but not "/a/".
      P whole = ByteNfa::sequence(
          {ByteNfa::literal(part.prefix), wildcard, repeated, ByteNfa::literal(part.suffix)});
      pieces.push_back(part.modifier == Modifier::kZeroOrMore ? ByteNfa::repeat(whole, Modifier::kOptional)
                                                             : whole);
    }
  }
  ByteNfa nfa;
  nfa.set_start(ByteNfa::sequence(std::move(pieces)));
  return nfa;
}

std::string modifier_text(Modifier m) {
  switch (m) {
    case Modifier::kOptional: return "?";
    case Modifier::kZeroOrMore: return "*";
    case Modifier::kOneOrMore: return "+";
    case Modifier::kNone: break;
  }
  return "";
}

// The component as one ECMAScript regular expression, for patterns with custom groups.
std::string generate_regexp(const std::vector<Part>& parts, const Options& options) {
  // Anchored at both ends, with one capture per group. Pathname "/:id" gives ^(?:\/([^\/]+?))$.
  std::string result = "^";
  for (const Part& part : parts) {
    const std::string mod = modifier_text(part.modifier);
    if (part.type == PartType::kFixedText) {
      // A fixed-text part with a modifier is wrapped as a non-capturing group so the modifier
      // applies to the whole text.
      result += part.modifier == Modifier::kNone ? escape_regexp(part.value)
                                                 : "(?:" + escape_regexp(part.value) + ")" + mod;
      continue;
    }
    std::string value = part.value;
    if (part.type == PartType::kSegmentWildcard) {
      // "[^]" is the standard's "any character"; the library's dialect spells it "[\s\S]".
      value = options.delimiter.empty() ? "[\\s\\S]+?" : segment_wildcard_regexp(options);
    } else if (part.type == PartType::kFullWildcard) {
      value = kFullWildcardRegexp;
    }
    const std::string prefix = escape_regexp(part.prefix);
    const std::string suffix = escape_regexp(part.suffix);
    const bool single = part.modifier == Modifier::kNone || part.modifier == Modifier::kOptional;
    if (prefix.empty() && suffix.empty()) {
      // A repeating group wraps the repetition inside its capture, as in ((?:v)+), so the capture
      // spans every repetition.
      result += single ? "(" + value + ")" + mod : "((?:" + value + ")" + mod + ")";
    } else if (single) {
      result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + mod;
    } else {
      // Mirrors the repeating form in `build_nfa`. For "*" the trailing "?" makes the whole group
      // optional.
      result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" +
                suffix + ")";
      if (part.modifier == Modifier::kZeroOrMore) result += "?";
    }
  }
  return result + "$";
}

// `compile_component` sets exactly one of `nfa` and `regexp`. `pattern` is the component text
// before canonicalisation.
struct Component {
  std::string pattern;
  std::optional<ByteNfa> nfa;
  std::optional<std::regex> regexp;

  // An error the regex library raises while matching counts as no match.
  bool matches(std::string_view value) const {
    if (nfa) return nfa->matches(value);
    try {
      return std::regex_match(value.begin(), value.end(), *regexp);
    } catch (const std::regex_error&) {
      return false;
    }
  }
};

// Only a component with at least one `kRegexp` part goes through `std::regex`. Wildcards and names
// alone stay on the automaton. Tokenising, encoding and regex-syntax errors come back as messages.
Result<Component> compile_component(std::string pattern, const EncodingCallback& encode, const Options& options) {
  auto tokens = tokenize(pattern, TokenizePolicy::kStrict);
  if (!tokens) return std::unexpected(tokens.error());
  auto parts = PatternParser(std::move(*tokens), options, encode).parse();
  if (!parts) return std::unexpected(parts.error());
  Component component;
  bool custom = false;
  for (const Part& p : *parts) custom = custom || p.type == PartType::kRegexp;
  if (custom) {
    try {
      component.regexp.emplace(generate_regexp(*parts, options), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return std::unexpected("an invalid regular expression in \"" + pattern + "\"");
    }
  } else {
    component.nfa = build_nfa(*parts, options);
  }
  component.pattern = std::move(pattern);
  return component;
}

// ---------------------------------------------------------------------------------------------
// Canonicalisation of fixed text, as a URL parser would write the component.

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// Encodes byte by byte with uppercase hex. "é" becomes "%C3%A9", and a space under `kQuerySet`
// becomes "%20". "%" is in no set, so existing escapes pass through unchanged.
std::string percent_encode(std::string_view s, std::string_view extra_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_c0_control_set(c) || extra_set.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

// Parses the value as the scheme of a throwaway URL and returns the scheme that
// `common::url_parse` reports. Text the parser rejects is an error, and an empty value stays
// empty.
Result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  auto url = common::url_parse(std::string(value) + "://dummy.test");
  if (!url) return std::unexpected("an invalid scheme \"" + std::string(value) + "\"");
  return url->scheme;
}

Result<std::string> canonicalize_userinfo(std::string_view value) {
  return percent_encode(value, kUserinfoSet);
}

// Rejects forbidden host characters before parsing. The explicit length 17 is needed because the
// set starts with a NUL byte, which would end a plain C-string literal.
Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  for (char c : value) {
    if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos) {
      return std::unexpected("an invalid host name \"" + std::string(value) + "\"");
    }
  }
  auto url = common::url_parse("https://" + std::string(value) + "/");
  if (!url || !url->host) return std::unexpected("an invalid host name \"" + std::string(value) + "\"");
  return *url->host;
}

// Accepts only hex digits, brackets and colons, and lowercases them, so "[ABCD::1]" becomes
// "[abcd::1]".
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':') {
      return std::unexpected("an invalid IPv6 host \"" + std::string(value) + "\"");
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Accumulates digits and fails as soon as the value passes 65535, so the total cannot overflow.
// Leading zeros disappear: "0080" becomes "80".
Result<std::string> canonicalize_port(std::string_view value) {
  if (value.empty()) return std::string();
  unsigned long port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::unexpected("an invalid port \"" + std::string(value) + "\"");
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return std::unexpected("an invalid port \"" + std::string(value) + "\"");
  }
  return std::to_string(port);
}

// Percent-encoded dots count as dots. `is_double_dot` lowercases first, so "%2E%2e" is a double
// dot too.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A path as the URL parser writes it: percent-encoded, "." and ".." segments resolved. Text
// that does not start with "/" is parsed after a "/-" that is then taken off again.
Result<std::string> canonicalize_pathname(std::string_view value) {
  // Splits on "/" starting after the leading slash. "." segments vanish and ".." drops the
  // previous segment. When either ends the path, an empty segment keeps the trailing slash.
  // "/a/./b/../c" becomes "/a/c", and "/a/.." becomes "/". "a/./b" is read as "/-a/./b", giving
  // "/-a/b", and the first two characters are cut to give "a/b".
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  const std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 1; i <= modified.size(); ++i) {
    const bool at_end = i == modified.size();
    if (at_end || modified[i] == '/') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    // Encodes each byte separately under `kPathSet`, which leaves "%" as is, so "%2e" still
    // reaches the dot tests above.
    buffer += percent_encode(std::string_view(&modified[i], 1), kPathSet);
  }
  std::string path;
  for (const std::string& s : segments) path += "/" + s;
  return leading_slash ? path : path.substr(2);
}

// Paths of non-special schemes are not split; only controls and non-ASCII bytes are encoded.
Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  return percent_encode(value, "");
}
Result<std::string> canonicalize_search(std::string_view value) { return percent_encode(value, kQuerySet); }
Result<std::string> canonicalize_hash(std::string_view value) { return percent_encode(value, kFragmentSet); }

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// Tests the compiled protocol pattern against each special scheme name. A wildcard protocol "*"
// therefore counts as special, because it matches "http".
bool protocol_matches_special_scheme(const Component& protocol) {
  for (std::string_view scheme : kSpecialSchemes) {
    if (protocol.matches(scheme)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The constructor-string parser: splits the text into component patterns.

using ComponentTexts = std::array<std::optional<std::string>, kUrlComponentCount>;

// Walks the lenient tokens with a state per component. `component_start_` marks the first token of
// the component being read. `change_state` saves the text from there up to the current token and
// moves on. `rewind` returns to the start so the same tokens can be read again under a new state.
// `token_increment_` is 1 normally and 0 after a state change, so the loop does not skip the token
// it now points at.
class ConstructorParser {
 public:
  explicit ConstructorParser(std::string_view input) : input_(input) {}

  Result<ComponentTexts> parse() {
    auto tokens = tokenize(input_, TokenizePolicy::kLenient);
    if (!tokens) return std::unexpected(tokens.error());
    tokens_ = std::move(*tokens);
    while (token_index_ < tokens_.size()) {
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::kEnd) {
        if (state_ == State::kInit) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          } else if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else {
            change_state(State::kPathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        if (state_ == State::kAuthority) {
          rewind_and_set_state(State::kHostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(State::kDone, 0);
        break;
      }
      // The contents of "{...}" groups are skipped, so delimiters inside a group do not split
      // components. Nested "{" tokens raise the depth too.
      if (tokens_[token_index_].type == TokenType::kOpen) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::kClose) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::kInit:
          // The first ":" shows that the text so far is a scheme, so parsing goes back to the
          // start in the protocol state, which meets the same ":" again.
          if (is_char(token_index_, ":")) rewind_and_set_state(State::kProtocol);
          break;
        case State::kProtocol:
          if (is_char(token_index_, ":")) {
            // Compiles the scheme text seen so far and asks whether it could match a special
            // scheme.
            auto special = compute_protocol_matches_special_scheme();
            if (!special) return std::unexpected(special.error());
            protocol_is_special_ = *special;
            State next = State::kPathname;
            std::size_t skip = 1;
            // After "://" the three tokens are skipped into the authority. A special scheme
            // without "//" still goes to the authority, skipping only the ":". Any other scheme
            // goes to the path, so in "mailto:x" the path is "x".
            if (is_char(token_index_ + 1, "/") && is_char(token_index_ + 2, "/")) {
              next = State::kAuthority;
              skip = 3;
            } else if (protocol_is_special_) {
              next = State::kAuthority;
            }
            change_state(next, skip);
          }
          break;
        case State::kAuthority:
          // An "@" shows that the authority began with userinfo, so the text is read again as a
          // username. A "/", "?" or "#" ends a plain host, which is then read again as the
          // hostname.
          if (is_char(token_index_, "@")) {
            rewind_and_set_state(State::kUsername);
          } else if (is_char(token_index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind_and_set_state(State::kHostname);
          }
          break;
        case State::kUsername:
          if (is_char(token_index_, ":")) {
            change_state(State::kPassword, 1);
          } else if (is_char(token_index_, "@")) {
            change_state(State::kHostname, 1);
          }
          break;
        case State::kPassword:
          if (is_char(token_index_, "@")) change_state(State::kHostname, 1);
          break;
        case State::kHostname:
          // Brackets are counted so that a ":" inside an IPv6 literal is not read as the start of
          // a port. "/" is kept in the path because the skip is 0.
          if (is_char(token_index_, "[")) {
            ++ipv6_depth_;
          } else if (is_char(token_index_, "]")) {
            --ipv6_depth_;
          } else if (is_char(token_index_, ":") && ipv6_depth_ == 0) {
            change_state(State::kPort, 1);
          } else if (is_char(token_index_, "/")) {
            change_state(State::kPathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kPort:
          if (is_char(token_index_, "/")) {
            change_state(State::kPathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kPathname:
          if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kSearch:
          if (is_hash_prefix()) change_state(State::kHash, 1);
          break;
        case State::kHash:
        case State::kDone:
          break;
      }
      token_index_ += token_increment_;
    }
    // A hostname with no port text gets port "". `url_pattern_parse` then keeps it empty instead
    // of turning it into "*", so only URLs without a stated port match.
    if (result_[index(UrlComponent::kHostname)] && !result_[index(UrlComponent::kPort)]) {
      result_[index(UrlComponent::kPort)] = "";
    }
    return result_;
  }

 private:
  enum class State {
    kInit, kProtocol, kAuthority, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kDone,
  };

  static constexpr std::size_t index(UrlComponent c) { return static_cast<std::size_t>(c); }

  static std::optional<UrlComponent> component_of(State s) {
    switch (s) {
      case State::kProtocol: return UrlComponent::kProtocol;
      case State::kUsername: return UrlComponent::kUsername;
      case State::kPassword: return UrlComponent::kPassword;
      case State::kHostname: return UrlComponent::kHostname;
      case State::kPort: return UrlComponent::kPort;
      case State::kPathname: return UrlComponent::kPathname;
      case State::kSearch: return UrlComponent::kSearch;
      case State::kHash: return UrlComponent::kHash;
      default: return std::nullopt;
    }
  }

  bool has(UrlComponent c) const { return result_[index(c)].has_value(); }

  void change_state(State next, std::size_t skip) {
    if (auto c = component_of(state_)) result_[index(*c)] = make_component_string();
    if (state_ != State::kInit && next != State::kDone) {
      const bool before_host = state_ == State::kProtocol || state_ == State::kAuthority ||
                               state_ == State::kUsername || state_ == State::kPassword;
      const bool up_to_port = before_host || state_ == State::kHostname || state_ == State::kPort;
      if (before_host &&
          (next == State::kPort || next == State::kPathname || next == State::kSearch || next == State::kHash) &&
          !has(UrlComponent::kHostname)) {
        result_[index(UrlComponent::kHostname)] = "";
      }
      if (up_to_port && (next == State::kSearch || next == State::kHash) && !has(UrlComponent::kPathname)) {
        result_[index(UrlComponent::kPathname)] = protocol_is_special_ ? "/" : "";
      }
      if ((up_to_port || state_ == State::kPathname) && next == State::kHash && !has(UrlComponent::kSearch)) {
        result_[index(UrlComponent::kSearch)] = "";
      }
    }
    state_ = next;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State s) {
    rewind();
    state_ = s;
  }

  // Indexes past the end return the final `kEnd` token.
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  // A token that stands for the literal character `value`.
  bool is_char(std::size_t i, std::string_view value) const {
    const Token& t = safe_token(i);
    return t.value == value &&
           (t.type == TokenType::kChar || t.type == TokenType::kEscapedChar || t.type == TokenType::kInvalidChar);
  }
  // A "?" char token always starts the search. A "?" modifier token starts it too, unless it
  // follows a name, regexp, group close or asterisk that it modifies: "/:id?" makes "id" optional,
  // while "/a?x" starts a search.
  bool is_search_prefix() const {
    if (is_char(token_index_, "?")) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = safe_token(token_index_ - 1).type;
    return !(previous == TokenType::kName || previous == TokenType::kRegexp || previous == TokenType::kClose ||
             previous == TokenType::kAsterisk);
  }
  bool is_hash_prefix() const { return is_char(token_index_, "#"); }

  // Copies raw input between the two tokens' offsets, so escapes and groups stay as written. If
  // `component_start_` is past the last token, the `kEnd` offset, which equals the input size, is
  // used.
  std::string make_component_string() const {
    const std::size_t begin = safe_token(component_start_).index;
    const std::size_t end = tokens_[token_index_].index;
    return std::string(input_.substr(begin, end - begin));
  }

  // The protocol text is tokenised strictly here, so a malformed scheme fails the whole parse.
  Result<bool> compute_protocol_matches_special_scheme() const {
    auto protocol = compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
    if (!protocol) return std::unexpected(protocol.error());
    return protocol_matches_special_scheme(*protocol);
  }

  // A view of the caller's text, which must outlive the parser.
  std::string_view input_;
  std::vector<Token> tokens_;
  ComponentTexts result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_is_special_ = false;
  State state_ = State::kInit;
};

// An absent host, query or fragment is compared as "". The port is compared as its decimal text,
// or "" when there is none.
std::string component_value(const common::Url& url, UrlComponent c) {
  switch (c) {
    case UrlComponent::kProtocol: return url.scheme;
    case UrlComponent::kUsername: return url.username;
    case UrlComponent::kPassword: return url.password;
    case UrlComponent::kHostname: return url.host.value_or("");
    case UrlComponent::kPort: return url.port ? std::to_string(*url.port) : "";
    case UrlComponent::kPathname: return url.path;
    case UrlComponent::kSearch: return url.query.value_or("");
    case UrlComponent::kHash: return url.fragment.value_or("");
  }
  return "";
}

}  // namespace

struct UrlPattern::Compiled {
  std::array<Component, kUrlComponentCount> components;
};

// Errors carry the whole pattern text. The text must name a scheme. Missing, empty or "/" paths,
// and missing or empty search and hash, default to "*". Every other missing component defaults to
// "*", while components written as "" stay empty.
std::expected<UrlPattern, std::string> url_pattern_parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  auto parsed = ConstructorParser(text).parse();
  if (!parsed) return fail(parsed.error());
  ComponentTexts& init = *parsed;
  auto at = [&](UrlComponent c) -> std::optional<std::string>& { return init[static_cast<std::size_t>(c)]; };
  if (!at(UrlComponent::kProtocol)) return fail("no scheme");

  // The program's defaults for what the text leaves out or leaves empty.
  for (UrlComponent c : {UrlComponent::kSearch, UrlComponent::kHash}) {
    if (!at(c) || at(c)->empty()) at(c) = "*";
  }
  if (auto& path = at(UrlComponent::kPathname); !path || path->empty() || *path == "/") path = "*";
  for (auto& component : init) {
    if (!component) component = "*";
  }
  const std::string& protocol_text = *at(UrlComponent::kProtocol);
  if (const auto port = common::default_port(protocol_text);
      port && *at(UrlComponent::kPort) == std::to_string(*port)) {
    at(UrlComponent::kPort) = "";
  }

  auto compiled = std::make_shared<UrlPattern::Compiled>();
  auto compile = [&](UrlComponent c, const EncodingCallback& encode, const Options& options) -> Result<void> {
    auto component = compile_component(*at(c), encode, options);
    if (!component) return std::unexpected(component.error());
    compiled->components[static_cast<std::size_t>(c)] = std::move(*component);
    return {};
  };
  const std::string& hostname = *at(UrlComponent::kHostname);
  // A hostname starting with a bracket, with the bracket inside a group, or with an escaped
  // bracket is compiled as an IPv6 literal.
  const bool ipv6 = hostname.starts_with("[") || hostname.starts_with("{[") || hostname.starts_with("\\[");
  // The braced list evaluates its elements left to right. All five compile even after a failure,
  // and the first failure in list order is reported.
  Result<void> steps[] = {
      compile(UrlComponent::kProtocol, canonicalize_protocol, kDefaultOptions),
      compile(UrlComponent::kUsername, canonicalize_userinfo, kDefaultOptions),
      compile(UrlComponent::kPassword, canonicalize_userinfo, kDefaultOptions),
      ipv6 ? compile(UrlComponent::kHostname, canonicalize_ipv6_hostname, kHostnameOptions)
           : compile(UrlComponent::kHostname, canonicalize_hostname, kHostnameOptions),
      compile(UrlComponent::kPort, canonicalize_port, kDefaultOptions),
  };
  for (const auto& step : steps) {
    if (!step) return fail(step.error());
  }
  // Needs the protocol compiled above. A special scheme switches the pathname to "/" segments and
  // path canonicalisation.
  const bool special = protocol_matches_special_scheme(compiled->components[0]);
  Result<void> rest[] = {
      special ? compile(UrlComponent::kPathname, canonicalize_pathname, kPathnameOptions)
              : compile(UrlComponent::kPathname, canonicalize_opaque_pathname, kDefaultOptions),
      compile(UrlComponent::kSearch, canonicalize_search, kDefaultOptions),
      compile(UrlComponent::kHash, canonicalize_hash, kDefaultOptions),
  };
  for (const auto& step : rest) {
    if (!step) return fail(step.error());
  }

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

// Checks the components in index order and returns false at the first mismatch. Each component
// must match its whole value.
bool UrlPattern::matches(const common::Url& url) const {
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
    if (!compiled_->components[i].matches(component_value(url, static_cast<UrlComponent>(i)))) return false;
  }
  return true;
}

// Returns the component text after the defaults were applied but before canonicalisation, for
// example "*" for a search the text left out.
const std::string& UrlPattern::component_pattern(UrlComponent component) const {
  return compiled_->components[static_cast<std::size_t>(component)].pattern;
}

}  // namespace ql::manifest
