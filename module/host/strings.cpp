// The kernel's string routines.  sscanf follows the kernel's vsscanf, which
// differs from the C library's: a conversion whose first character cannot
// start a number ends the scan (no sign or 0x accepted in its place), field
// widths count a 0x prefix, and values are truncated to the target type.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "module/kernel_services.h"

namespace {

// The kernel's ctype: Latin-1 no-break space counts as white space.
bool k_isspace(char c)
{
    auto u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || u == 0xa0;
}
bool k_isdigit(char c) { return c >= '0' && c <= '9'; }
bool k_isodigit(char c) { return c >= '0' && c <= '7'; }
bool k_isxdigit(char c)
{
    return k_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char k_tolower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* skip_spaces(const char* s)
{
    while (k_isspace(*s))
        ++s;
    return s;
}

// Base 0 picks the radix from the prefix; base 16 skips a 0x prefix.
const char* fixup_radix(const char* s, unsigned* base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            *base = (k_tolower(s[1]) == 'x' && k_isxdigit(s[2])) ? 16 : 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && k_tolower(s[1]) == 'x')
        s += 2;
    return s;
}

// Digits of `base`, at most max_chars of them; saturates on overflow.
unsigned long long parse_digits(const char** sp, unsigned base, size_t max_chars)
{
    const char* s = *sp;
    unsigned long long res = 0;
    for (size_t i = 0; i < max_chars; ++i, ++s) {
        char lc = k_tolower(*s);
        unsigned val;
        if (k_isdigit(lc))
            val = static_cast<unsigned>(lc - '0');
        else if (lc >= 'a' && lc <= 'f')
            val = static_cast<unsigned>(lc - 'a' + 10);
        else
            break;
        if (val >= base)
            break;
        if (res != ULLONG_MAX &&
            (__builtin_mul_overflow(res, base, &res) || __builtin_add_overflow(res, val, &res)))
            res = ULLONG_MAX;
    }
    *sp = s;
    return res;
}

unsigned long long strntoull(const char* start, const char** end, unsigned base, size_t max_chars)
{
    const char* cp = fixup_radix(start, &base);
    size_t prefix = static_cast<size_t>(cp - start);
    unsigned long long result = 0;
    if (prefix < max_chars) {
        result = parse_digits(&cp, base, max_chars - prefix);
    } else {
        // The field ends inside the prefix: it converts to 0.
        cp = start + max_chars;
    }
    *end = cp;
    return result;
}

long long strntoll(const char* start, const char** end, unsigned base, size_t max_chars)
{
    if (*start == '-' && max_chars > 0)
        return -static_cast<long long>(strntoull(start + 1, end, base, max_chars - 1));
    return static_cast<long long>(strntoull(start, end, base, max_chars));
}

int skip_atoi(const char** s)
{
    int i = 0;
    while (k_isdigit(**s)) {
        i = i * 10 + (**s - '0');
        ++*s;
        if (i > SHRT_MAX)
            i = SHRT_MAX + 1;  // the kernel's s16 width goes negative: invalid
    }
    return i;
}

int kernel_vsscanf(const char* buf, const char* fmt, va_list args)
{
    const char* str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any white space, none included.
        if (k_isspace(*fmt)) {
            fmt = skip_spaces(fmt + 1);
            str = skip_spaces(str);
        }

        // Anything that is not a conversion must match exactly.
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        if (*fmt == '*') {
            if (!*str)
                break;
            while (!k_isspace(*fmt) && *fmt != '%' && *fmt) {
                if (*fmt == '[')
                    return num;
                ++fmt;
            }
            while (!k_isspace(*str) && *str)
                ++str;
            continue;
        }

        int field_width = -1;
        if (k_isdigit(*fmt)) {
            field_width = skip_atoi(&fmt);
            if (field_width <= 0 || field_width > SHRT_MAX)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || k_tolower(*fmt) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    ++fmt;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    ++fmt;
                }
            }
        }
        if (!*fmt)
            break;

        if (*fmt == 'n') {
            *va_arg(args, int*) = static_cast<int>(str - buf);
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            ++num;
            continue;
        }
        case 's': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_spaces(str);
            while (*str && !k_isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            // Invalid or unsupported conversion (%[ included): stop here.
            return num;
        }

        str = skip_spaces(str);
        char digit = *str;
        if (is_sign && digit == '-') {
            if (field_width == 1)
                break;
            digit = str[1];
        }
        if (!digit || (base == 16 && !k_isxdigit(digit)) || (base == 10 && !k_isdigit(digit)) ||
            (base == 8 && !k_isodigit(digit)) || (base == 0 && !k_isdigit(digit)))
            break;

        size_t max_chars = field_width >= 0 ? static_cast<size_t>(field_width) : INT_MAX;
        const char* next = str;
        long long sval = 0;
        unsigned long long uval = 0;
        if (is_sign)
            sval = strntoll(str, &next, base, max_chars);
        else
            uval = strntoull(str, &next, base, max_chars);

        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char*) = static_cast<signed char>(sval);
            else
                *va_arg(args, unsigned char*) = static_cast<unsigned char>(uval);
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short*) = static_cast<short>(sval);
            else
                *va_arg(args, unsigned short*) = static_cast<unsigned short>(uval);
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long*) = static_cast<long>(sval);
            else
                *va_arg(args, unsigned long*) = static_cast<unsigned long>(uval);
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long*) = sval;
            else
                *va_arg(args, unsigned long long*) = uval;
            break;
        case 'z':
            *va_arg(args, size_t*) = static_cast<size_t>(is_sign ? static_cast<unsigned long long>(sval) : uval);
            break;
        default:
            if (is_sign)
                *va_arg(args, int*) = static_cast<int>(sval);
            else
                *va_arg(args, unsigned int*) = static_cast<unsigned int>(uval);
            break;
        }
        ++num;
        str = next;
    }
    return num;
}

}  // namespace

extern "C" {

int ks_sscanf(const char* str, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = kernel_vsscanf(str, fmt, args);
    va_end(args);
    return n;
}

int ks_snprintf(char* buf, ks_size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

ks_size_t ks_strlen(const char* s) { return std::strlen(s); }
ks_size_t ks_strspn(const char* s, const char* accept) { return std::strspn(s, accept); }
char* ks_strpbrk(const char* s, const char* accept) { return const_cast<char*>(std::strpbrk(s, accept)); }

}  // extern "C"
