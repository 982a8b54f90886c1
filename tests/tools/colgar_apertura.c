// Preloaded into the program by tests: every open of a path under
// KH_PRUEBA_COLGADA never returns, the way a hard-mounted share that stopped
// answering holds whoever opens a file on it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int colgada(const char* ruta) {
  const char* c = getenv("KH_PRUEBA_COLGADA");
  if (c == NULL || *c == '\0' || ruta == NULL) return 0;
  const size_t n = strlen(c);
  return strncmp(ruta, c, n) == 0 && (ruta[n] == '\0' || ruta[n] == '/');
}

static void colgar(void) {
  for (;;) pause();
}

static mode_t modo(int flags, va_list a) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(a, int) : 0;
}

#define ABRIR(nombre)                                                      \
  int nombre(const char* ruta, int flags, ...) {                           \
    va_list a;                                                             \
    va_start(a, flags);                                                    \
    const mode_t m = modo(flags, a);                                       \
    va_end(a);                                                             \
    if (colgada(ruta)) colgar();                                           \
    int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, #nombre);        \
    return real(ruta, flags, m);                                           \
  }

#define ABRIR_EN(nombre)                                                   \
  int nombre(int dir, const char* ruta, int flags, ...) {                  \
    va_list a;                                                             \
    va_start(a, flags);                                                    \
    const mode_t m = modo(flags, a);                                       \
    va_end(a);                                                             \
    if (colgada(ruta)) colgar();                                           \
    int (*real)(int, const char*, int, ...) = dlsym(RTLD_NEXT, #nombre);   \
    return real(dir, ruta, flags, m);                                      \
  }

ABRIR(open)
ABRIR(open64)
ABRIR_EN(openat)
ABRIR_EN(openat64)
