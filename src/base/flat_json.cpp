/*
 * Reads, in one pass, a JSON object whose members are plain ASCII strings, integers, true, false
 * or null, and returns nothing for any other text so the caller can parse it in full. FlatReader
 * holds the text and a position; object() drives take(), string() and value(), and each of them
 * moves pos_ past what it consumed. take() skips white space before the byte it looks for. Members
 * are built as nlohmann::json values.
 */
#include "base/flat_json.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace pavix {
namespace {

class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}

  std::optional<nlohmann::json> object() {
    nlohmann::json result(nlohmann::json::value_t::object);
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      do {
        auto name = string();
        if (!name || !take(':')) return std::nullopt;
        auto member = value();
        if (!member) return std::nullopt;
        // operator[] overwrites an earlier member of the same name, so the last one wins, as in
        // nlohmann's own parse.
        result[std::string(*name)] = std::move(*member);
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    // Anything after the closing brace but white space rejects the text: "{} x" gives nothing.
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return result;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  bool take(char c) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Escapes and non-ASCII bytes (whose UTF-8 the parser checks) are left to
  // the full parse, as are control characters, which JSON forbids raw.
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // pos_++ steps past the closing quote; the view points into text_, so object() copies the
      // name at once.
      if (c == '"') return text_.substr(start, pos_++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<nlohmann::json> value() {
    skip_space();
    if (pos_ == text_.size()) return std::nullopt;
    switch (text_[pos_]) {
      case '"':
        if (auto text = string()) return nlohmann::json(std::string(*text));
        return std::nullopt;
      case 't': return word("true", true);
      case 'f': return word("false", false);
      case 'n': return word("null", nullptr);
      // Nested '[' or '{' also lands here and fails in integer(), since no digit follows.
      default: return integer();
    }
  }

  std::optional<nlohmann::json> word(std::string_view spelling, nlohmann::json meaning) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end.
    if (text_.substr(pos_, spelling.size()) != spelling) return std::nullopt;
    pos_ += spelling.size();
    return meaning;
  }

  // As the parser types them: unsigned when not negative, signed when
  // negative. Fractions, exponents, leading zeros and integers too large for
  // 64 bits (the parser makes those doubles) go to the full parse.
  std::optional<nlohmann::json> integer() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // A lone "-" has no digits and "007" has a leading zero; both are rejected, but "0" is
    // accepted.
    if (pos_ == digits || (text_[digits] == '0' && pos_ - digits > 1)) return std::nullopt;
    // "1.5" stops the digit scan at '.', so a fraction is refused here, not read as 1.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return std::nullopt;
    }
    if (negative) return number<std::int64_t>(start);
    return number<std::uint64_t>(start);
  }

  template <typename Integer>
  std::optional<nlohmann::json> number(std::size_t start) const {
    Integer number = 0;
    const char* last = text_.data() + pos_;
    // from_chars reads the '-' only for the signed type. A value too large for 64 bits, such as
    // "18446744073709551616", reports an error, so it gives nothing.
    const auto [end, error] = std::from_chars(text_.data() + start, last, number);
    if (error != std::errc() || end != last) return std::nullopt;
    return nlohmann::json(number);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<nlohmann::json> read_flat_object(std::string_view text) {
  return FlatReader(text).object();
}

}  // namespace pavix
