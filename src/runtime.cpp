#include "runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvo {

std::size_t format_fixed(char* out, float value, int w, int d) {
  const auto width = static_cast<std::size_t>(w);
  // Room for the 39 integer digits of the largest float, a sign, a point and d decimals.
  std::array<char, 64> text{};
  std::size_t len = 0;
  if (std::isnan(value)) {
    len = 3;
    std::memcpy(text.data(), "NaN", len);
  } else if (std::isinf(value)) {
    const char* inf = value < 0 ? "-Inf" : "Inf";
    len = std::strlen(inf);
    std::memcpy(text.data(), inf, len);
  } else {
    // The float widens to double exactly, and to_chars rounds the exact value
    // correctly; the sign of a negative value that rounds to zero is kept.
    const auto res = std::to_chars(text.data(), text.data() + text.size(),
                                   static_cast<double>(value), std::chars_format::fixed, d);
    len = static_cast<std::size_t>(res.ptr - text.data());
  }
  if (len > width) {
    std::fill_n(out, width, '*');
  } else {
    std::fill_n(out, width - len, ' ');
    std::memcpy(out + (width - len), text.data(), len);
  }
  return width;
}

std::size_t format_record(char* out, float a, float b, int w, int d) {
  std::size_t n = format_fixed(out, a, w, d);
  n += format_fixed(out + n, b, w, d);
  out[n] = '\n';
  return n + 1;
}

TextFile::~TextFile() {
  abandon();
}

void TextFile::open(const std::string& path) {
  abandon();
  path_ = path;
  used_ = 0;
  errno = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) fail("open");
  // Our own buffer holds whole records; the stream must not split them again.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

void TextFile::record(float a, float b, int w, int d) {
  const std::size_t need = 2 * static_cast<std::size_t>(w) + 1;
  if (used_ + need > buffer_.size()) flush();
  used_ += format_record(buffer_.data() + used_, a, b, w, d);
}

void TextFile::flush() {
  if (used_ == 0) return;
  const std::size_t n = used_;
  used_ = 0;
  errno = 0;
  if (std::fwrite(buffer_.data(), 1, n, file_) != n) fail("write");
}

void TextFile::close() {
  if (file_ == nullptr) return;
  flush();
  std::FILE* f = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(f) != 0) fail("close");
}

void TextFile::abandon() noexcept {
  if (file_ == nullptr) return;
  if (used_ > 0) std::fwrite(buffer_.data(), 1, used_, file_);
  used_ = 0;
  std::fclose(file_);
  file_ = nullptr;
}

void TextFile::fail(const char* what) {
  const int err = errno;
  std::string msg = "cannot ";
  msg += what;
  msg += " '";
  msg += path_;
  msg += "': ";
  msg += err != 0 ? std::strerror(err) : "unknown error";
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  used_ = 0;
  throw FileError(msg);
}

float urand(Stream& stream, std::int32_t seed) {
  if (!stream.started || stream.seed != seed) {
    stream.engine.seed(static_cast<std::uint32_t>(seed));
    stream.seed = seed;
    stream.started = true;
  }
  return unit_float(static_cast<std::uint32_t>(stream.engine()));
}

std::string Runtime::path(std::string_view name) const {
  std::string p;
  if (!dir.empty()) {
    p = dir;
    if (p.back() != '/') p += '/';
  }
  p += name;
  return p;
}

namespace {

void console_line(Runtime& rt, std::string_view label, const char* first, const char* last) {
  std::fwrite(label.data(), 1, label.size(), rt.console);
  std::fwrite(first, 1, static_cast<std::size_t>(last - first), rt.console);
  std::fputc('\n', rt.console);
}

}  // namespace

void console(Runtime& rt, std::string_view label, std::int32_t value) {
  std::array<char, 16> text{};
  const auto res = std::to_chars(text.data(), text.data() + text.size(), value);
  console_line(rt, label, text.data(), res.ptr);
}

void console(Runtime& rt, std::string_view label, float value) {
  std::array<char, 32> text{};
  const auto res = std::to_chars(text.data(), text.data() + text.size(), value);
  console_line(rt, label, text.data(), res.ptr);
}

void finish_console(Runtime& rt) {
  errno = 0;
  if (std::fflush(rt.console) != 0 || std::ferror(rt.console) != 0) {
    const int err = errno;
    throw FileError(std::string("cannot write standard output: ") +
                    (err != 0 ? std::strerror(err) : "unknown error"));
  }
}

}  // namespace tarvo
