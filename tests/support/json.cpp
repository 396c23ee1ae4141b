/*
 * Reads JSON by recursive descent: value picks the reader for what comes next by its first
 * character, and array and object call value again for what they hold. All of them move one shared
 * position forward through the caller's text, which must outlive the Reader. A failure passes
 * straight up to parseJson, possibly leaving the output partly filled.
 */
#include "tests/support/json.h"

#include <cstdlib>
#include <stdexcept>

namespace trvk::e2e {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool value(Json* out) {
    skipBlanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out->kind = Json::Kind::string;
      return string(&out->string);
    }
    if (literal("true")) {
      out->kind = Json::Kind::boolean;
      out->boolean = true;
      return true;
    }
    if (literal("false")) {
      out->kind = Json::Kind::boolean;
      return true;
    }
    // Sets nothing, because a new Json is already null; out must therefore be freshly constructed.
    if (literal("null")) return true;
    return number(out);
  }

  bool atEnd() {
    skipBlanks();
    return pos_ == text_.size();
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool take(char c) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    // Compares a prefix only: in "truex" the word is taken, and the leftover x then fails the
    // caller's check for a comma, a bracket or the end.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool number(Json* out) {
    // strtod needs a NUL-terminated text, which a view does not promise. The short copy also
    // avoids copying the whole remaining text for each number.
    const std::string rest(text_.substr(pos_, 64));
    char* end = nullptr;
    out->number = std::strtod(rest.c_str(), &end);
    // Nothing converted means no value starts here; unknown words and stray brackets end up here.
    if (end == rest.c_str()) return false;
    out->kind = Json::Kind::number;
    pos_ += std::size_t(end - rest.c_str());
    return true;
  }
  bool string(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          const unsigned long code = std::strtoul(std::string(text_.substr(pos_, 4)).c_str(),
                                                  nullptr, 16);
          pos_ += 4;
          if (code > 0xFF) return false;  // the echo writes bytes only
          out->push_back(char(code));
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool array(Json* out) {
    out->kind = Json::Kind::array;
    ++pos_;
    if (take(']')) return true;
    do {
      out->array.emplace_back();
      // After a comma a value must follow, so [1,] fails here. The pointer stays good during the
      // call, as nested values grow only their own arrays.
      if (!value(&out->array.back())) return false;
    } while (take(','));
    return take(']');
  }
  bool object(Json* out) {
    out->kind = Json::Kind::object;
    ++pos_;
    if (take('}')) return true;
    do {
      skipBlanks();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !string(&key) || !take(':')) return false;
      if (!value(&out->object[key])) return false;
    } while (take(','));
    return take('}');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const Json& Json::operator[](const std::string& key) const {
  const auto found = object.find(key);
  // Also thrown when this value is no object, since its map is then empty.
  if (found == object.end()) throw std::out_of_range("no member " + key);
  return found->second;
}

bool parseJson(std::string_view text, Json* value) {
  Reader reader(text);
  // The second check rejects trailing text: "1 2" yields 1, but the 2 is left over.
  return reader.value(value) && reader.atEnd();
}

}  // namespace trvk::e2e
