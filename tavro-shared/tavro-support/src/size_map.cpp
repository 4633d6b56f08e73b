#include "tavro/support/size_map.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "tavro/support/text.hpp"

namespace tavro::support {
namespace {

// A small strict reader: the format needs "a member given twice" inside a size
// to be an error and must tell a truncated file from a malformed one.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<SizeMap, IoError> read_map() {
    SizeMap map;
    ws();
    if (!expect('{')) return fail();
    ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        ws();
        auto name = string();
        if (!name) return fail();
        ws();
        if (!expect(':')) return fail();
        ws();
        auto size = size_value();
        if (!size) return fail();
        map[*name] = *size;
        ws();
        if (peek() == ',') { ++pos_; continue; }
        if (!expect('}')) return fail();
        break;
      }
    }
    ws();
    if (pos_ != s_.size()) return err(IoError{IoErrorKind::InvalidData, 0, "trailing characters after the object"});
    return map;
  }

 private:
  Result<SizeMap, IoError> fail() const {
    if (eof_) return err(IoError{IoErrorKind::UnexpectedEof, 0, "EOF while parsing the size file"});
    return err(IoError{IoErrorKind::InvalidData, 0, error_.empty() ? "malformed size file" : error_});
  }
  int peek() {
    if (pos_ >= s_.size()) return -1;
    return static_cast<unsigned char>(s_[pos_]);
  }
  bool expect(char c) {
    const int p = peek();
    if (p < 0) return eof();
    if (p != c) return bad(std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }
  bool eof() { eof_ = true; return false; }
  bool bad(std::string m) { if (error_.empty()) error_ = std::move(m); return false; }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  std::optional<std::string> string() {
    if (!expect('"')) return std::nullopt;
    std::string out;
    for (;;) {
      const int c = peek();
      if (c < 0) { eof(); return std::nullopt; }
      ++pos_;
      if (c == '"') break;
      if (c < 0x20) { bad("control character in string"); return std::nullopt; }
      if (c != '\\') { out += static_cast<char>(c); continue; }
      const int e = peek();
      if (e < 0) { eof(); return std::nullopt; }
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          char32_t v = *cp;
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (!expect('\\') || !expect('u')) return std::nullopt;
            auto lo = hex4();
            if (!lo) return std::nullopt;
            if (*lo < 0xDC00 || *lo > 0xDFFF) { bad("lone surrogate"); return std::nullopt; }
            v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            bad("lone surrogate");
            return std::nullopt;
          }
          append_utf8(out, v);
          break;
        }
        default: bad("bad escape"); return std::nullopt;
      }
    }
    if (!is_valid_utf8(out)) { bad("invalid UTF-8"); return std::nullopt; }
    return out;
  }
  std::optional<char32_t> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      if (c < 0) { eof(); return std::nullopt; }
      ++pos_;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else { bad("bad unicode escape"); return std::nullopt; }
    }
    return v;
  }

  std::optional<double> number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    auto digits = [&] {
      std::size_t n = 0;
      while (peek() >= '0' && peek() <= '9') { ++pos_; ++n; }
      return n;
    };
    if (peek() < 0) { eof(); return std::nullopt; }
    if (peek() == '0') ++pos_;
    else if (digits() == 0) { bad("expected a number"); return std::nullopt; }
    if (peek() == '.') {
      ++pos_;
      if (peek() < 0) { eof(); return std::nullopt; }
      if (digits() == 0) { bad("expected digits after '.'"); return std::nullopt; }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (peek() < 0) { eof(); return std::nullopt; }
      if (digits() == 0) { bad("expected exponent digits"); return std::nullopt; }
    }
    // from_chars ignores the process locale (a German locale reads "640.5" as 640 with strtod).
    const std::string_view text = s_.substr(start, pos_ - start);
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero; only too-large ones are an error.
      const std::size_t e = text.find_first_of("eE");
      if (e != std::string_view::npos && text[e + 1] == '-') return text.front() == '-' ? -0.0 : 0.0;
      bad("number out of range");
      return std::nullopt;
    }
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) {
      bad("number out of range");
      return std::nullopt;
    }
    return v;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      const int p = peek();
      if (p < 0) return eof();
      if (p != c) return bad("bad literal");
      ++pos_;
    }
    return true;
  }

  bool skip_value(int depth = 0) {
    if (depth > 128) return bad("nested too deeply");
    ws();
    const int c = peek();
    if (c < 0) return eof();
    if (c == '"') return string().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      ws();
      if (peek() == close) { ++pos_; return true; }
      for (;;) {
        ws();
        if (c == '{') {
          if (!string()) return false;
          ws();
          if (!expect(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (peek() == ',') { ++pos_; continue; }
        return expect(close);
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number().has_value();
  }

  std::optional<Size> size_value() {
    const int c = peek();
    if (c < 0) { eof(); return std::nullopt; }
    if (c == '[') {
      ++pos_;
      ws();
      auto w = number();
      if (!w) return std::nullopt;
      ws();
      if (!expect(',')) return std::nullopt;
      ws();
      auto h = number();
      if (!h) return std::nullopt;
      ws();
      if (!expect(']')) return std::nullopt;
      return Size{*w, *h};
    }
    if (c != '{') { bad("expected a size object or array"); return std::nullopt; }
    ++pos_;
    std::optional<double> w, h;
    ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        ws();
        auto key = string();
        if (!key) return std::nullopt;
        ws();
        if (!expect(':')) return std::nullopt;
        ws();
        if (*key == "width" || *key == "height") {
          auto& slot = *key == "width" ? w : h;
          if (slot) { bad("duplicate field `" + *key + "`"); return std::nullopt; }
          slot = number();
          if (!slot) return std::nullopt;
        } else if (!skip_value()) {
          return std::nullopt;
        }
        ws();
        if (peek() == ',') { ++pos_; continue; }
        if (!expect('}')) return std::nullopt;
        break;
      }
    }
    if (!w) { bad("missing field `width`"); return std::nullopt; }
    if (!h) { bad("missing field `height`"); return std::nullopt; }
    return Size{*w, *h};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::string error_;
};

// Shortest round-trip form; whole numbers keep ".0"; exponent form beyond 1e21
// and below 1e-5, as the file has always been written.
bool append_number(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return true;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  const int kk = exp + 1;
  if (kk >= len && kk <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Result<SizeMap, IoError> parse_size_map(std::string_view bytes) { return Reader(bytes).read_map(); }

Result<SizeMap, IoError> load_size_map(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return SizeMap{};
    return err(std::move(bytes).error());
  }
  return parse_size_map(*bytes);
}

std::string format_size_map(const SizeMap& map) {
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  for (const auto& [name, size] : map) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, to_valid_utf8(name));
    out += ":{\"width\":";
    if (!append_number(out, size.width)) return {};
    out += ",\"height\":";
    if (!append_number(out, size.height)) return {};
    out += '}';
  }
  out += '}';
  return out;
}

Result<void, IoError> save_size_map(const std::filesystem::path& path, const SizeMap& map) {
  std::error_code ec;
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(IoError::from_error_code(ec, "create folder"));
  }
  const std::string bytes = format_size_map(map);
  if (bytes.empty()) return err(IoError{IoErrorKind::InvalidData, 0, "a size is not a finite number"});
  return write_file_atomic(path, bytes);
}

}  // namespace tavro::support
