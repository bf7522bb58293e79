/*
 * The float scenario of libc_guest.c: doubles through printf, strtod and libm.
 * Built with clang; in the soft-float profile every operation here is a call
 * into the kit's soft-float routines.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quib_guest.h"

int libc_float(void);

/* Each value printed with 17 digits reads back as the same double. */
static void round_trip(double v)
{
    char text[40];
    snprintf(text, sizeof(text), "%.17g", v);
    double back = strtod(text, NULL);
    QUIB_CHECK(memcmp(&back, &v, sizeof(v)) == 0);
    printf("%s ", text);
}

int libc_float(void)
{
    volatile double third = 1.0 / 3.0, tenth = 0.1, two_tenths = 0.2;
    printf("%.3f %g %e %a\n", 3.14159, 0.0001, 12345.678, 1.0);
    printf("%.17g %10.4f|%-8.2e|%G\n", tenth + two_tenths, -third, 6.02e23, 1e-10);
    double values[] = {0.1, 1.0 / 3.0, 1e300, 5e-324, 2.2250738585072014e-308, 123456789.125, -2.5e-8};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
        round_trip(values[i]);
    printf("\n");
    char *end;
    QUIB_CHECK(strtod("  -1.5e3xyz", &end) == -1500.0 && strcmp(end, "xyz") == 0);
    QUIB_CHECK(strtod("inf", NULL) == HUGE_VAL && isnan(strtod("nan", NULL)) && atof("2.5") == 2.5);
    int e;
    double m = frexp(8.0, &e);
    QUIB_CHECK(m == 0.5 && e == 4 && ldexp(0.75, 3) == 6.0);
    QUIB_CHECK(floor(-2.5) == -3.0 && ceil(-2.5) == -2.0 && fmod(7.5, 2.0) == 1.5 && pow(2.0, 10.0) == 1024.0);
    QUIB_CHECK(fabs(log(exp(2.0)) - 2.0) < 1e-15);
    printf("sqrt %.15f exp %.12f log10 %.12f sin %.12f cos %.12f atan2 %.12f\n", sqrt(2.0), exp(1.0), log10(2.0),
           sin(M_PI / 6), cos(M_PI / 3), atan2(1.0, 1.0));
    float_t ft = 0.5f; /* float itself: each operation rounds to its type */
    double_t dt = 0.25;
    QUIB_CHECK(sizeof(ft) == sizeof(float) && sizeof(dt) == sizeof(double) && ft + dt == 0.75);
    volatile float f = 1.5f;
    printf("float %.2f %d\n", (double)(f * 2.0f + 0.25f), (int)(f * 10.0f));
    float g;
    QUIB_CHECK(sscanf("2.75", "%f", &g) == 1 && g == 2.75f);
    return 0;
}
