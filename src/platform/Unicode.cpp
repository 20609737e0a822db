/*
 * Converts between UTF-8 bytes and wide strings one code point at a time, for 16-bit and 32-bit
 * wchar_t alike. Malformed input is not reported to the caller: on the way to wide text each
 * undecodable byte becomes a lone low surrogate, and on the way back the caller chooses whether
 * such a surrogate turns into its byte again or into U+FFFD. DecodeOne refuses encoded surrogates,
 * so an escape in decoded text always stands for a raw byte.
 */
#include "platform/Unicode.h"

namespace vandrel::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEscapeBase = 0xDC00;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length and value of the well-formed UTF-8 sequence at the front of `bytes`, or 0.
std::size_t DecodeOne(std::string_view bytes, char32_t& code_point) {
  // The caller must pass at least one byte; the first is read unchecked.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is refused before its missing bytes are read.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuation(b)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair D83D
      // DE00.
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(c);
}

// Names and paths are mostly ASCII: a byte below 0x80 is its own character, taken without a
// call per character (a package's every path is converted once or more on its way to the disk).
std::wstring WideFromUtf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      out += static_cast<wchar_t>(bytes[0]);
      bytes.remove_prefix(1);
      continue;
    }
    char32_t c;
    std::size_t used = DecodeOne(bytes, c);
    if (used == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: a truncated E2 82
      // becomes U+DCE2 U+DC82.
      c = kEscapeBase + static_cast<unsigned char>(bytes[0]);
      used = 1;
    }
    AppendWide(out, c);
    bytes.remove_prefix(used);
  }
  return out;
}

std::string Utf8FromWide(std::wstring_view text, LoneSurrogates lone) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<char32_t>(text[i]);
    // ASCII as it is, as in WideFromUtf8.
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if constexpr (sizeof(wchar_t) == 2) {
      // A high surrogate without a low one after it falls through to the lone-surrogate case
      // below.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        const auto low = static_cast<char32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // The range starts at U+DC80 because ASCII bytes are never escaped; U+DC2F becomes U+FFFD
      // and cannot turn into a slash in a file name.
      if (lone == LoneSurrogates::kUnescape && c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
        out += static_cast<char>(c - kEscapeBase);
      } else {
        AppendUtf8(out, kReplacement);
      }
      continue;
    }
    // Values past U+10FFFF can occur only where wchar_t is wider than 16 bits.
    AppendUtf8(out, c > 0x10FFFF ? kReplacement : c);
  }
  return out;
}

}  // namespace vandrel::unicode
