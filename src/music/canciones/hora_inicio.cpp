#include "music/canciones/hora_inicio.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "core/paths.h"
#include "core/pytext.h"
#include "media/media_info.h"
#include "media/rates.h"

namespace canciones {

namespace {

struct Lector {
  std::string_view s;
  std::size_t i = 0;

  bool digito(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  // Exactly n digits.
  std::optional<int> fijo(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!digito(i)) return std::nullopt;
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  // One or two digits.
  std::optional<int> corto() {
    if (!digito(i)) return std::nullopt;
    int v = s[i++] - '0';
    if (digito(i)) v = v * 10 + (s[i++] - '0');
    return v;
  }
  bool signo(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // One or more blanks, as a blank of the pattern matches.
  bool blancos() {
    std::size_t a = i;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    return i > a;
  }
};

bool bisiesto(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int dias_del_mes(int y, int m) {
  static constexpr int DIAS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && bisiesto(y) ? 29 : DIAS[m - 1];
}

// "%Y-%m-%d %H:%M:%S" over the whole text, as a real date and time of day.
// mktime would quietly turn 30 February into 2 March, so every field is
// checked here first.
std::optional<std::tm> leer_fecha_hora(std::string_view s) {
  Lector l{s};
  auto y = l.fijo(4);
  if (!y || !l.signo('-')) return std::nullopt;
  auto mo = l.corto();
  if (!mo || !l.signo('-')) return std::nullopt;
  // A day may also be written as a blank and one digit (" 4").
  std::optional<int> d;
  if (l.i + 1 < s.size() && s[l.i] == ' ' && l.digito(l.i + 1) && !l.digito(l.i + 2)) {
    ++l.i;
    d = l.corto();
  } else {
    d = l.corto();
  }
  if (!d || !l.blancos()) return std::nullopt;
  auto h = l.corto();
  if (!h || !l.signo(':')) return std::nullopt;
  auto mi = l.corto();
  if (!mi || !l.signo(':')) return std::nullopt;
  auto se = l.corto();
  if (!se || l.i != s.size()) return std::nullopt;
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > dias_del_mes(*y, *mo)) return std::nullopt;
  if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::tm t{};
  t.tm_year = *y - 1900;
  t.tm_mon = *mo - 1;
  t.tm_mday = *d;
  t.tm_hour = *h;
  t.tm_min = *mi;
  t.tm_sec = *se;
  return t;
}

}  // namespace

std::optional<double> hora_inicio(const std::optional<std::string>& created,
                                  const std::optional<std::string>& fecha) {
  const std::string c = created ? core::py_strip(*created) : "";
  const std::string f = fecha ? core::py_strip(*fecha) : "";
  const bool separadas = !c.empty() && core::codepoints(c) <= 8 && std::count(c.begin(), c.end(), ':') == 2 && !f.empty();
  if (!separadas) return media::parse_ts(c);
  auto t = leer_fecha_hora(f + " " + c);
  if (!t) return std::nullopt;
  // The zone's own rules decide whether summer time applies on that date.
  t->tm_isdst = -1;
  t->tm_wday = -1;
  const std::time_t secs = std::mktime(&*t);
  if (secs == static_cast<std::time_t>(-1) && t->tm_wday == -1) return std::nullopt;
  return static_cast<double>(secs);
}

std::optional<double> hora_inicio(const media::MediaInfo& info) { return hora_inicio(info.created, info.fecha); }

}  // namespace canciones
