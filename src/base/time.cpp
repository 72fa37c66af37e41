/*
 * Renders a nanosecond count as short text. FormatDuration takes off the sign and picks ns, µs or
 * ms below one second, or hours, minutes and seconds from there on; Fixed writes the fractional
 * part.
 */
#include "base/time.h"

#include <cstdint>

namespace base {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped.
std::string Fixed(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return s;
  // Filling from the right keeps leading zeros: v = 1005 with prec 3 gives "005" and so "1.005".
  std::string f(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    sign = "-";
    // Unsigned negation also handles the smallest int64, whose magnitude does not fit the signed
    // type.
    u = 0 - u;
  }
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";
  std::string out = sign;
  const std::uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const std::uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are kept after hours: 3600 s gives "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += Fixed(u, 9) + "s";
  return out;
}

}  // namespace base
