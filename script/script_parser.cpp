/*
 * Turns script text into a list of calls and runs that list against a host. parseScript drives a
 * recursive-descent Parser whose methods share one cursor, pos_, that only moves forward; the
 * first violation throws ScriptError, so no partial list comes back. applyScript then threads a
 * clip through the list, each result becoming the first argument of the next call. Each Call keeps
 * its column from parsing to applying, so a failure in the host is still reported at a place in
 * the script.
 */
#include "script/script_parser.h"

#include <cctype>
#include <cstdio>

#include "host/signature.h"

namespace vantrell::script {

// what() carries the column prefix, while message() returns the bare text.
ScriptError::ScriptError(int column, const std::string& message)
    : std::runtime_error("column " + std::to_string(column) + ": " + message),
      column_(column),
      message_(message) {}

namespace {

// The cast matters: isalpha is undefined for negative values, which bytes from 0x80 up become
// where char is signed.
bool isNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Past the limit the calls are read and counted, not kept, so that the
  // refusal tells how many there are.
  std::vector<Call> script() {
    std::vector<Call> calls;
    // Read before any end test, so an empty or blank script fails in call() and a returned list
    // holds at least one call.
    calls.push_back(call());
    size_t count = 1;
    for (;;) {
      skipSpace();
      if (atEnd()) break;
      if (peek() != '.') fail("expected '.' and another call, found " + found());
      ++pos_;
      Call c = call();
      // Keeps one call beyond the limit: with 300 calls, the 257th is the last stored, and its
      // column is the one the refusal below reports.
      if (++count <= kMaxCalls + 1) calls.push_back(std::move(c));
    }
    if (count > kMaxCalls) {
      throw ScriptError(calls.back().column, "the script has " + std::to_string(count) +
                                                 " calls; at most " + std::to_string(kMaxCalls) +
                                                 " are taken");
    }
    return calls;
  }

 private:
  Call call() {
    skipSpace();
    Call c;
    c.column = column();
    if (atEnd() || !isNameStart(peek())) fail("expected a function name, found " + found());
    while (!atEnd() && isNameChar(peek())) c.name += text_[pos_++];
    skipSpace();
    if (atEnd() || peek() != '(') fail("expected '(' after " + c.name + ", found " + found());
    ++pos_;
    skipSpace();
    // Empty parentheses are accepted only here. After a comma integer() must find a number, so
    // `F(1,)` fails at the ')'.
    if (!atEnd() && peek() == ')') {
      ++pos_;
      return c;
    }
    for (;;) {
      c.args.push_back(integer());
      skipSpace();
      if (!atEnd() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!atEnd() && peek() == ')') {
        ++pos_;
        return c;
      }
      fail("expected ',' or ')' in the arguments of " + c.name + ", found " + found());
    }
  }

  int32_t integer() {
    skipSpace();
    const size_t start = pos_;
    bool negative = false;
    bool signedForm = false;
    if (!atEnd() && (peek() == '+' || peek() == '-')) {
      negative = peek() == '-';
      signedForm = true;
      ++pos_;
    }
    int base = 10;
    // Only `$` and `0x` switch to hex; a leading zero does not mean octal, so 010 reads as ten.
    if (!atEnd() && peek() == '$') {
      base = 16;
      ++pos_;
    } else if (pos_ + 1 < text_.size() && text_[pos_] == '0' &&
               (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
      base = 16;
      pos_ += 2;
    }
    const size_t digits = pos_;
    // Digits accumulate in 64 bits and stop growing past the 32-bit range,
    // so a long run of digits cannot overflow.
    uint64_t magnitude = 0;
    bool tooLarge = false;
    while (!atEnd() && isDigit(peek(), base)) {
      magnitude = magnitude * base + digitValue(peek());
      if (magnitude > 0xFFFFFFFFull) {
        tooLarge = true;
        magnitude = 0xFFFFFFFFull + 1;
      }
      ++pos_;
    }
    // No digit followed the sign or prefix. Spaces are not skipped after a sign, so `- 5` ends up
    // here, reported at the '-'.
    if (pos_ == digits) {
      if (base == 16)
        failAt(start, "expected hex digits after " + text_.substr(start, pos_ - start));
      failAt(start, "expected an integer, found " + foundAt(start));
    }
    // Catches `1.5` as one token. A '.' without a digit after it is left for call() to refuse.
    if (!atEnd() && peek() == '.' && pos_ + 1 < text_.size() &&
        std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
      failAt(start, "arguments are integers, found " + quoted(start, tokenEnd()));
    }
    if (!atEnd() && isNameChar(peek())) {
      failAt(start, "malformed integer " + quoted(start, tokenEnd()));
    }
    const std::string literal = quoted(start, pos_);
    if (tooLarge) failAt(start, "integer " + literal + " is out of the 32-bit range");
    // Unsigned hex is taken as a bit pattern, so $80000000 becomes INT32_MIN, whereas +$80000000
    // goes on to the range check and is refused.
    if (base == 16 && !signedForm) {
      return static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    }
    const int64_t value =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // Checked after the sign is applied, because -2147483648 fits and 2147483648 does not.
    if (value < INT32_MIN || value > INT32_MAX) {
      failAt(start, "integer " + literal + " is out of the 32-bit range");
    }
    return static_cast<int32_t>(value);
  }

  static bool isDigit(char c, int base) {
    return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                      : std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  static int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
  }

  // Used for error text only: runs on over dots too, so `1.5.2` is quoted whole.
  size_t tokenEnd() const {
    size_t end = pos_;
    while (end < text_.size() && (isNameChar(text_[end]) || text_[end] == '.')) ++end;
    return end;
  }

  void skipSpace() {
    while (!atEnd() && std::isspace(static_cast<unsigned char>(peek()))) ++pos_;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // Needs pos_ inside the text; callers test atEnd() first.
  char peek() const { return text_[pos_]; }
  int column() const { return static_cast<int>(pos_) + 1; }

  std::string found() const { return foundAt(pos_); }
  std::string foundAt(size_t at) const {
    if (at >= text_.size()) return "the end of the script";
    const unsigned char c = static_cast<unsigned char>(text_[at]);
    if (std::isprint(c)) return std::string("'") + text_[at] + "'";
    // Bytes that do not print are shown as hex, so a control character appears as `byte 0x07`.
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
    return buf;
  }
  std::string quoted(size_t from, size_t to) const {
    return "\"" + text_.substr(from, to - from) + "\"";
  }

  [[noreturn]] void fail(const std::string& message) const { failAt(pos_, message); }
  [[noreturn]] void failAt(size_t at, const std::string& message) const {
    throw ScriptError(static_cast<int>(at) + 1, message);
  }

  // Borrowed, not copied: the string must outlive the Parser.
  const std::string& text_;
  size_t pos_ = 0;
};

// The clip is implicit in a call, so a count is told without it.
void checkArity(host::HostEnvironment& env, const Call& call) {
  // Unknown names and functions whose first parameter is not a clip are passed over here and left
  // to Invoke.
  const host::FunctionEntry* f = env.FindFunction(call.name);
  if (!f || f->params.empty() || f->params[0] != 'c') return;
  // One letter per parameter: "ciiiii" wants five written arguments.
  const size_t wanted = f->params.size() - 1;
  if (call.args.size() == wanted) return;
  throw ScriptError(call.column,
                    host::callForm(f->name, f->params) + " takes " + std::to_string(wanted) +
                        " argument" + (wanted == 1 ? "" : "s") + " after the clip, got " +
                        std::to_string(call.args.size()) + host::signatureNote(f->params));
}

}  // namespace

std::vector<Call> parseScript(const std::string& text) {
  return Parser(text).script();
}

PClip applyScript(host::HostEnvironment& env, const PClip& source, const std::vector<Call>& calls) {
  PClip clip = source;
  for (const Call& call : calls) {
    std::vector<AVSValue> args;
    args.reserve(call.args.size() + 1);
    args.emplace_back(clip);
    for (int32_t value : call.args) args.emplace_back(static_cast<int>(value));
    // Must come before Invoke, whose argument list already includes the clip.
    checkArity(env, call);
    AVSValue result;
    try {
      result = env.Invoke(call.name, args);
    } catch (const AvisynthError& e) {
      // Host errors know nothing of the script, so the call's column is added here.
      throw ScriptError(call.column, e.what());
    }
    if (!result.IsClip()) throw ScriptError(call.column, call.name + " did not return a clip");
    clip = result.AsClip();
  }
  return clip;
}

}  // namespace vantrell::script
