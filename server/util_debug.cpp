// The C library's string searches under names of their own, in a mutable
// and a const form, so that a module can say which one it means.
#include <cstring>

#include "vk_util.h"

extern "C" {

char *vk_strchr(char *s, int c) { return strchr(s, c); }
const char *vk_strchr_c(const char *s, int c) { return strchr(s, c); }
char *vk_strrchr(char *s, int c) { return strrchr(s, c); }
const char *vk_strrchr_c(const char *s, int c) { return strrchr(s, c); }
char *vk_strstr(char *s, const char *c) { return strstr(s, c); }
const char *vk_strstr_c(const char *s, const char *c) { return strstr(s, c); }

} // extern "C"
