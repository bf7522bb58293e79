# newlib's sources that the guests' C library is made of: the lists of each
# directory's Makefile.am for a full (non-nano) build, less what the kit
# provides. Paths are relative to newlib/ in the extracted tarball.
set(QUIB_NEWLIB_LIBC_SOURCES
  # libc/string without memcpy memmove memset memcmp bcmp strlen strcmp strncmp: the kit's
  libc/string/bcopy.c libc/string/bzero.c libc/string/explicit_bzero.c libc/string/ffsl.c
  libc/string/ffsll.c libc/string/fls.c libc/string/flsl.c libc/string/flsll.c libc/string/index.c
  libc/string/memchr.c libc/string/rindex.c libc/string/strcasecmp.c libc/string/strcat.c
  libc/string/strchr.c libc/string/strcoll.c libc/string/strcpy.c libc/string/strcspn.c
  libc/string/strdup.c libc/string/strdup_r.c libc/string/strerror.c libc/string/strerror_r.c
  libc/string/strlcat.c libc/string/strlcpy.c libc/string/strlwr.c libc/string/strncasecmp.c
  libc/string/strncat.c libc/string/strncpy.c libc/string/strnlen.c libc/string/strnstr.c
  libc/string/strpbrk.c libc/string/strrchr.c libc/string/strsep.c libc/string/strsignal.c
  libc/string/strspn.c libc/string/strtok.c libc/string/strtok_r.c libc/string/strupr.c
  libc/string/strxfrm.c libc/string/strstr.c libc/string/swab.c libc/string/timingsafe_bcmp.c
  libc/string/timingsafe_memcmp.c libc/string/u_strerr.c libc/string/wcscat.c libc/string/wcschr.c
  libc/string/wcscmp.c libc/string/wcscoll.c libc/string/wcscpy.c libc/string/wcscspn.c
  libc/string/wcslcat.c libc/string/wcslcpy.c libc/string/wcslen.c libc/string/wcsncat.c
  libc/string/wcsncmp.c libc/string/wcsncpy.c libc/string/wcsnlen.c libc/string/wcspbrk.c
  libc/string/wcsrchr.c libc/string/wcsspn.c libc/string/wcsstr.c libc/string/wcstok.c
  libc/string/wcswidth.c libc/string/wcsxfrm.c libc/string/wcwidth.c libc/string/wmemchr.c
  libc/string/wmemcmp.c libc/string/wmemcpy.c libc/string/wmemmove.c libc/string/wmemset.c
  libc/string/xpg_strerror_r.c libc/string/memccpy.c libc/string/mempcpy.c libc/string/stpcpy.c
  libc/string/stpncpy.c libc/string/strndup.c libc/string/strcasestr.c libc/string/strchrnul.c
  libc/string/strndup_r.c libc/string/wcpcpy.c libc/string/wcpncpy.c libc/string/wcsdup.c
  libc/string/gnu_basename.c libc/string/memmem.c libc/string/memrchr.c libc/string/rawmemchr.c
  libc/string/strcasecmp_l.c libc/string/strcoll_l.c libc/string/strncasecmp_l.c
  libc/string/strverscmp.c libc/string/strxfrm_l.c libc/string/wcscasecmp.c
  libc/string/wcscasecmp_l.c libc/string/wcscoll_l.c libc/string/wcsncasecmp.c
  libc/string/wcsncasecmp_l.c libc/string/wcsxfrm_l.c libc/string/wmempcpy.c
  libc/ctype/ctype_.c libc/ctype/isalnum.c libc/ctype/isalpha.c libc/ctype/iscntrl.c
  libc/ctype/isdigit.c libc/ctype/islower.c libc/ctype/isupper.c libc/ctype/isprint.c
  libc/ctype/ispunct.c libc/ctype/isspace.c libc/ctype/isxdigit.c libc/ctype/tolower.c
  libc/ctype/toupper.c libc/ctype/categories.c libc/ctype/isalnum_l.c libc/ctype/isalpha_l.c
  libc/ctype/isascii.c libc/ctype/isascii_l.c libc/ctype/isblank.c libc/ctype/isblank_l.c
  libc/ctype/iscntrl_l.c libc/ctype/isdigit_l.c libc/ctype/islower_l.c libc/ctype/isupper_l.c
  libc/ctype/isprint_l.c libc/ctype/ispunct_l.c libc/ctype/isspace_l.c libc/ctype/iswalnum.c
  libc/ctype/iswalnum_l.c libc/ctype/iswalpha.c libc/ctype/iswalpha_l.c libc/ctype/iswblank.c
  libc/ctype/iswblank_l.c libc/ctype/iswcntrl.c libc/ctype/iswcntrl_l.c libc/ctype/iswctype.c
  libc/ctype/iswctype_l.c libc/ctype/iswdigit.c libc/ctype/iswdigit_l.c libc/ctype/iswgraph.c
  libc/ctype/iswgraph_l.c libc/ctype/iswlower.c libc/ctype/iswlower_l.c libc/ctype/iswprint.c
  libc/ctype/iswprint_l.c libc/ctype/iswpunct.c libc/ctype/iswpunct_l.c libc/ctype/iswspace.c
  libc/ctype/iswspace_l.c libc/ctype/iswupper.c libc/ctype/iswupper_l.c libc/ctype/iswxdigit.c
  libc/ctype/iswxdigit_l.c libc/ctype/isxdigit_l.c libc/ctype/jp2uc.c libc/ctype/toascii.c
  libc/ctype/toascii_l.c libc/ctype/tolower_l.c libc/ctype/toupper_l.c libc/ctype/towctrans.c
  libc/ctype/towctrans_l.c libc/ctype/towlower.c libc/ctype/towlower_l.c libc/ctype/towupper.c
  libc/ctype/towupper_l.c libc/ctype/wctrans.c libc/ctype/wctrans_l.c libc/ctype/wctype.c
  libc/ctype/wctype_l.c
  # libc/stdlib without the malloc family: the kit's heap; exit and atexit: the kit's exit handlers (quib_libc_sys.c); ldtoa: long double; rpmatch: regex
  libc/stdlib/__adjust.c libc/stdlib/__exp10.c libc/stdlib/__ten_mu.c libc/stdlib/_Exit.c
  libc/stdlib/abort.c libc/stdlib/abs.c libc/stdlib/assert.c libc/stdlib/atof.c libc/stdlib/atoff.c
  libc/stdlib/atoi.c libc/stdlib/atol.c libc/stdlib/div.c libc/stdlib/dtoa.c libc/stdlib/dtoastub.c
  libc/stdlib/environ.c libc/stdlib/envlock.c libc/stdlib/eprintf.c libc/stdlib/gdtoa-gethex.c
  libc/stdlib/gdtoa-hexnan.c libc/stdlib/getenv.c libc/stdlib/getenv_r.c libc/stdlib/imaxabs.c
  libc/stdlib/imaxdiv.c libc/stdlib/itoa.c libc/stdlib/labs.c libc/stdlib/ldiv.c
  libc/stdlib/mblen.c libc/stdlib/mblen_r.c libc/stdlib/mbstowcs.c
  libc/stdlib/mbstowcs_r.c libc/stdlib/mbtowc.c libc/stdlib/mbtowc_r.c libc/stdlib/mprec.c
  libc/stdlib/quick_exit.c libc/stdlib/rand.c libc/stdlib/rand_r.c libc/stdlib/random.c
  libc/stdlib/reallocarray.c libc/stdlib/reallocf.c libc/stdlib/sb_charsets.c libc/stdlib/strtod.c
  libc/stdlib/strtoimax.c libc/stdlib/strtol.c libc/stdlib/strtoul.c libc/stdlib/strtoumax.c
  libc/stdlib/utoa.c libc/stdlib/wcstod.c libc/stdlib/wcstoimax.c libc/stdlib/wcstol.c
  libc/stdlib/wcstoul.c libc/stdlib/wcstoumax.c libc/stdlib/wcstombs.c libc/stdlib/wcstombs_r.c
  libc/stdlib/wctomb.c libc/stdlib/wctomb_r.c libc/stdlib/arc4random.c
  libc/stdlib/arc4random_uniform.c libc/stdlib/drand48.c libc/stdlib/ecvtbuf.c libc/stdlib/efgcvt.c
  libc/stdlib/erand48.c libc/stdlib/jrand48.c libc/stdlib/lcong48.c libc/stdlib/lrand48.c
  libc/stdlib/mrand48.c libc/stdlib/nrand48.c libc/stdlib/rand48.c libc/stdlib/seed48.c
  libc/stdlib/srand48.c libc/stdlib/strtoll.c libc/stdlib/strtoll_r.c libc/stdlib/strtoull.c
  libc/stdlib/strtoull_r.c libc/stdlib/wcstoll.c libc/stdlib/wcstoll_r.c libc/stdlib/wcstoull.c
  libc/stdlib/wcstoull_r.c libc/stdlib/atoll.c libc/stdlib/llabs.c libc/stdlib/lldiv.c
  libc/stdlib/a64l.c libc/stdlib/btowc.c libc/stdlib/getopt.c libc/stdlib/getsubopt.c
  libc/stdlib/l64a.c libc/stdlib/mbrlen.c libc/stdlib/mbrtowc.c libc/stdlib/mbsinit.c
  libc/stdlib/mbsnrtowcs.c libc/stdlib/mbsrtowcs.c libc/stdlib/wcrtomb.c libc/stdlib/wcsnrtombs.c
  libc/stdlib/wcsrtombs.c libc/stdlib/wctob.c libc/stdlib/putenv.c libc/stdlib/putenv_r.c
  libc/stdlib/setenv.c libc/stdlib/setenv_r.c libc/stdlib/system.c
  libc/stdio/fiprintf.c libc/stdio/fiscanf.c libc/stdio/iprintf.c libc/stdio/iscanf.c
  libc/stdio/siprintf.c libc/stdio/siscanf.c libc/stdio/sniprintf.c libc/stdio/vdiprintf.c
  libc/stdio/vfprintf.c libc/stdio/vfwprintf.c libc/stdio/viprintf.c libc/stdio/viscanf.c
  libc/stdio/vsiprintf.c libc/stdio/vsiscanf.c libc/stdio/vsniprintf.c libc/stdio/clearerr.c
  libc/stdio/fclose.c libc/stdio/fdopen.c libc/stdio/feof.c libc/stdio/ferror.c libc/stdio/fflush.c
  libc/stdio/fgetc.c libc/stdio/fgetpos.c libc/stdio/fgets.c libc/stdio/fileno.c
  libc/stdio/findfp.c libc/stdio/flags.c libc/stdio/fopen.c libc/stdio/fprintf.c libc/stdio/fputc.c
  libc/stdio/fputs.c libc/stdio/fread.c libc/stdio/freopen.c libc/stdio/fscanf.c libc/stdio/fseek.c
  libc/stdio/fsetpos.c libc/stdio/ftell.c libc/stdio/fvwrite.c libc/stdio/fwalk.c
  libc/stdio/fwrite.c libc/stdio/getc.c libc/stdio/getchar.c libc/stdio/getc_u.c
  libc/stdio/getchar_u.c libc/stdio/getdelim.c libc/stdio/getline.c libc/stdio/gets.c
  libc/stdio/makebuf.c libc/stdio/perror.c libc/stdio/printf.c libc/stdio/putc.c
  libc/stdio/putchar.c libc/stdio/putc_u.c libc/stdio/putchar_u.c libc/stdio/puts.c
  libc/stdio/refill.c libc/stdio/remove.c libc/stdio/rename.c libc/stdio/rewind.c libc/stdio/rget.c
  libc/stdio/scanf.c libc/stdio/sccl.c libc/stdio/setbuf.c libc/stdio/setbuffer.c
  libc/stdio/setlinebuf.c libc/stdio/setvbuf.c libc/stdio/snprintf.c libc/stdio/sprintf.c
  libc/stdio/sscanf.c libc/stdio/stdio.c libc/stdio/tmpfile.c libc/stdio/tmpnam.c
  libc/stdio/ungetc.c libc/stdio/vdprintf.c libc/stdio/vprintf.c libc/stdio/vscanf.c
  libc/stdio/vsnprintf.c libc/stdio/vsprintf.c libc/stdio/vsscanf.c libc/stdio/wbuf.c
  libc/stdio/wsetup.c libc/stdio/asiprintf.c libc/stdio/vasiprintf.c libc/stdio/asprintf.c
  libc/stdio/fcloseall.c libc/stdio/fseeko.c libc/stdio/ftello.c libc/stdio/getw.c
  libc/stdio/mktemp.c libc/stdio/putw.c libc/stdio/vasprintf.c libc/stdio/asniprintf.c
  libc/stdio/diprintf.c libc/stdio/vasniprintf.c libc/stdio/asnprintf.c libc/stdio/clearerr_u.c
  libc/stdio/dprintf.c libc/stdio/feof_u.c libc/stdio/ferror_u.c libc/stdio/fflush_u.c
  libc/stdio/fgetc_u.c libc/stdio/fgets_u.c libc/stdio/fgetwc.c libc/stdio/fgetwc_u.c
  libc/stdio/fgetws.c libc/stdio/fgetws_u.c libc/stdio/fileno_u.c libc/stdio/fmemopen.c
  libc/stdio/fopencookie.c libc/stdio/fpurge.c libc/stdio/fputc_u.c libc/stdio/fputs_u.c
  libc/stdio/fputwc.c libc/stdio/fputwc_u.c libc/stdio/fputws.c libc/stdio/fputws_u.c
  libc/stdio/fread_u.c libc/stdio/fsetlocking.c libc/stdio/funopen.c libc/stdio/fwide.c
  libc/stdio/fwprintf.c libc/stdio/fwrite_u.c libc/stdio/fwscanf.c libc/stdio/getwc.c
  libc/stdio/getwc_u.c libc/stdio/getwchar.c libc/stdio/getwchar_u.c libc/stdio/open_memstream.c
  libc/stdio/putwc.c libc/stdio/putwc_u.c libc/stdio/putwchar.c libc/stdio/putwchar_u.c
  libc/stdio/stdio_ext.c libc/stdio/swprintf.c libc/stdio/swscanf.c libc/stdio/ungetwc.c
  libc/stdio/vasnprintf.c libc/stdio/vswprintf.c libc/stdio/vswscanf.c libc/stdio/vwprintf.c
  libc/stdio/vwscanf.c libc/stdio/wprintf.c libc/stdio/wscanf.c
  libc/errno/errno.c
  libc/locale/locale.c libc/locale/localeconv.c libc/locale/duplocale.c libc/locale/freelocale.c
  libc/locale/lctype.c libc/locale/lmessages.c libc/locale/lnumeric.c libc/locale/lmonetary.c
  libc/locale/newlocale.c libc/locale/nl_langinfo.c libc/locale/timelocal.c libc/locale/uselocale.c
  libc/reent/closer.c libc/reent/reent.c libc/reent/impure.c libc/reent/fcntlr.c
  libc/reent/fstatr.c libc/reent/getreent.c libc/reent/gettimeofdayr.c libc/reent/isattyr.c
  libc/reent/linkr.c libc/reent/lseekr.c libc/reent/mkdirr.c libc/reent/openr.c libc/reent/readr.c
  libc/reent/renamer.c libc/reent/signalr.c libc/reent/signgam.c libc/reent/sbrkr.c
  libc/reent/statr.c libc/reent/timesr.c libc/reent/unlinkr.c libc/reent/writer.c
  libc/reent/execr.c
  libc/time/asctime.c libc/time/asctime_r.c libc/time/clock.c libc/time/ctime.c libc/time/ctime_r.c
  libc/time/difftime.c libc/time/gettzinfo.c libc/time/gmtime.c libc/time/gmtime_r.c
  libc/time/lcltime.c libc/time/lcltime_r.c libc/time/mktime.c libc/time/month_lengths.c
  libc/time/strftime.c libc/time/strptime.c libc/time/time.c libc/time/tzcalc_limits.c
  libc/time/tzlock.c libc/time/tzset.c libc/time/tzset_r.c libc/time/tzvars.c libc/time/wcsftime.c
  libc/misc/__dprintf.c libc/misc/unctrl.c libc/misc/ffs.c libc/misc/init.c libc/misc/fini.c
  libc/search/bsearch.c libc/search/ndbm.c libc/search/qsort.c libc/search/hash.c
  libc/search/hash_bigkey.c libc/search/hash_buf.c libc/search/hash_func.c libc/search/hash_log2.c
  libc/search/hash_page.c libc/search/hcreate.c libc/search/hcreate_r.c libc/search/tdelete.c
  libc/search/tdestroy.c libc/search/tfind.c libc/search/tsearch.c libc/search/twalk.c
  libc/search/bsd_qsort_r.c libc/search/qsort_r.c
  libc/argz/dummy.c libc/argz/argz_add.c libc/argz/argz_add_sep.c libc/argz/argz_append.c
  libc/argz/argz_count.c libc/argz/argz_create.c libc/argz/argz_create_sep.c
  libc/argz/argz_delete.c libc/argz/argz_extract.c libc/argz/argz_insert.c libc/argz/argz_next.c
  libc/argz/argz_replace.c libc/argz/argz_stringify.c libc/argz/buf_findstr.c
  libc/argz/envz_entry.c libc/argz/envz_get.c libc/argz/envz_add.c libc/argz/envz_remove.c
  libc/argz/envz_merge.c libc/argz/envz_strip.c
  libc/signal/psignal.c libc/signal/raise.c libc/signal/signal.c
)
set(QUIB_NEWLIB_LIBM_SOURCES
  libm/common/s_finite.c libm/common/s_copysign.c libm/common/s_modf.c libm/common/s_scalbn.c
  libm/common/s_cbrt.c libm/common/s_exp10.c libm/common/s_expm1.c libm/common/s_ilogb.c
  libm/common/s_infinity.c libm/common/s_isinf.c libm/common/s_isinfd.c libm/common/s_isnan.c
  libm/common/s_isnand.c libm/common/s_log1p.c libm/common/s_nan.c libm/common/s_nextafter.c
  libm/common/s_pow10.c libm/common/s_rint.c libm/common/s_logb.c libm/common/s_log2.c
  libm/common/s_lib_ver.c libm/common/s_fdim.c libm/common/s_fma.c libm/common/s_fmax.c
  libm/common/s_fmin.c libm/common/s_fpclassify.c libm/common/s_lrint.c libm/common/s_llrint.c
  libm/common/s_lround.c libm/common/s_llround.c libm/common/s_nearbyint.c libm/common/s_remquo.c
  libm/common/s_round.c libm/common/s_scalbln.c libm/common/s_signbit.c libm/common/s_trunc.c
  libm/common/exp.c libm/common/exp2.c libm/common/exp_data.c libm/common/math_err.c
  libm/common/log.c libm/common/log_data.c libm/common/log2.c libm/common/log2_data.c
  libm/common/pow.c libm/common/pow_log_data.c libm/common/sf_finite.c libm/common/sf_copysign.c
  libm/common/sf_modf.c libm/common/sf_scalbn.c libm/common/sf_cbrt.c libm/common/sf_exp10.c
  libm/common/sf_expm1.c libm/common/sf_ilogb.c libm/common/sf_infinity.c libm/common/sf_isinf.c
  libm/common/sf_isinff.c libm/common/sf_isnan.c libm/common/sf_isnanf.c libm/common/sf_log1p.c
  libm/common/sf_nan.c libm/common/sf_nextafter.c libm/common/sf_pow10.c libm/common/sf_rint.c
  libm/common/sf_logb.c libm/common/sf_fdim.c libm/common/sf_fma.c libm/common/sf_fmax.c
  libm/common/sf_fmin.c libm/common/sf_fpclassify.c libm/common/sf_lrint.c libm/common/sf_llrint.c
  libm/common/sf_lround.c libm/common/sf_llround.c libm/common/sf_nearbyint.c
  libm/common/sf_remquo.c libm/common/sf_round.c libm/common/sf_scalbln.c libm/common/sf_trunc.c
  libm/common/sf_exp.c libm/common/sf_exp2.c libm/common/sf_exp2_data.c libm/common/sf_log.c
  libm/common/sf_log_data.c libm/common/sf_log2.c libm/common/sf_log2_data.c
  libm/common/sf_pow_log2_data.c libm/common/sf_pow.c libm/common/sinf.c libm/common/cosf.c
  libm/common/sincosf.c libm/common/sincosf_data.c libm/common/math_errf.c
  # libm/math without el_hypot: long double
  libm/math/k_standard.c libm/math/k_rem_pio2.c libm/math/k_cos.c libm/math/k_sin.c
  libm/math/k_tan.c libm/math/e_acos.c libm/math/e_acosh.c libm/math/e_asin.c libm/math/e_atan2.c
  libm/math/e_atanh.c libm/math/e_cosh.c libm/math/e_exp.c libm/math/e_fmod.c libm/math/er_gamma.c
  libm/math/e_hypot.c libm/math/e_j0.c libm/math/e_j1.c libm/math/e_jn.c libm/math/er_lgamma.c
  libm/math/e_log.c libm/math/e_log10.c libm/math/e_pow.c libm/math/e_rem_pio2.c
  libm/math/e_remainder.c libm/math/e_scalb.c libm/math/e_sinh.c libm/math/e_sqrt.c
  libm/math/w_acos.c libm/math/w_acosh.c libm/math/w_asin.c libm/math/w_atan2.c libm/math/w_atanh.c
  libm/math/w_cosh.c libm/math/w_exp.c libm/math/w_fmod.c libm/math/w_gamma.c libm/math/wr_gamma.c
  libm/math/w_hypot.c libm/math/w_j0.c libm/math/w_j1.c libm/math/w_jn.c libm/math/w_lgamma.c
  libm/math/wr_lgamma.c libm/math/w_log.c libm/math/w_log10.c libm/math/w_pow.c
  libm/math/w_remainder.c libm/math/w_scalb.c libm/math/w_sinh.c libm/math/w_sqrt.c
  libm/math/w_sincos.c libm/math/w_drem.c libm/math/s_asinh.c libm/math/s_atan.c libm/math/s_ceil.c
  libm/math/s_cos.c libm/math/s_erf.c libm/math/s_fabs.c libm/math/s_floor.c libm/math/s_frexp.c
  libm/math/s_ldexp.c libm/math/s_signif.c libm/math/s_sin.c libm/math/s_tan.c libm/math/s_tanh.c
  libm/math/w_exp2.c libm/math/w_tgamma.c libm/math/kf_rem_pio2.c libm/math/kf_cos.c
  libm/math/kf_sin.c libm/math/kf_tan.c libm/math/ef_acos.c libm/math/ef_acosh.c
  libm/math/ef_asin.c libm/math/ef_atan2.c libm/math/ef_atanh.c libm/math/ef_cosh.c
  libm/math/ef_exp.c libm/math/ef_fmod.c libm/math/erf_gamma.c libm/math/ef_hypot.c
  libm/math/ef_j0.c libm/math/ef_j1.c libm/math/ef_jn.c libm/math/erf_lgamma.c libm/math/ef_log.c
  libm/math/ef_log10.c libm/math/ef_pow.c libm/math/ef_rem_pio2.c libm/math/ef_remainder.c
  libm/math/ef_scalb.c libm/math/ef_sinh.c libm/math/ef_sqrt.c libm/math/wf_acos.c
  libm/math/wf_acosh.c libm/math/wf_asin.c libm/math/wf_atan2.c libm/math/wf_atanh.c
  libm/math/wf_cosh.c libm/math/wf_exp.c libm/math/wf_fmod.c libm/math/wf_gamma.c
  libm/math/wrf_gamma.c libm/math/wf_hypot.c libm/math/wf_j0.c libm/math/wf_j1.c libm/math/wf_jn.c
  libm/math/wf_lgamma.c libm/math/wrf_lgamma.c libm/math/wf_log.c libm/math/wf_log10.c
  libm/math/wf_pow.c libm/math/wf_remainder.c libm/math/wf_scalb.c libm/math/wf_sinh.c
  libm/math/wf_sqrt.c libm/math/wf_sincos.c libm/math/wf_drem.c libm/math/sf_asinh.c
  libm/math/sf_atan.c libm/math/sf_ceil.c libm/math/sf_cos.c libm/math/sf_erf.c libm/math/sf_fabs.c
  libm/math/sf_floor.c libm/math/sf_frexp.c libm/math/sf_ldexp.c libm/math/sf_signif.c
  libm/math/sf_sin.c libm/math/sf_tan.c libm/math/sf_tanh.c libm/math/wf_exp2.c
  libm/math/wf_tgamma.c libm/math/wf_log2.c
)

# stdio's formatters compiled again as their integer-only and string-only
# variants, as stdio/Makefile.am does: object name, source, definitions.
set(QUIB_NEWLIB_LIBC_VARIANTS
  "vfiprintf|libc/stdio/vfprintf.c|-DINTEGER_ONLY"
  "svfprintf|libc/stdio/vfprintf.c|-DSTRING_ONLY"
  "svfiprintf|libc/stdio/vfprintf.c|-DINTEGER_ONLY -DSTRING_ONLY"
  "vfiwprintf|libc/stdio/vfwprintf.c|-DINTEGER_ONLY"
  "svfwprintf|libc/stdio/vfwprintf.c|-DSTRING_ONLY"
  "svfiwprintf|libc/stdio/vfwprintf.c|-DINTEGER_ONLY -DSTRING_ONLY"
  "vfscanf|libc/stdio/vfscanf.c|"
  "vfiscanf|libc/stdio/vfscanf.c|-DINTEGER_ONLY"
  "svfscanf|libc/stdio/vfscanf.c|-DSTRING_ONLY"
  "svfiscanf|libc/stdio/vfscanf.c|-DINTEGER_ONLY -DSTRING_ONLY"
  "vfwscanf|libc/stdio/vfwscanf.c|"
  "vfiwscanf|libc/stdio/vfwscanf.c|-DINTEGER_ONLY"
  "svfwscanf|libc/stdio/vfwscanf.c|-DSTRING_ONLY"
  "svfiwscanf|libc/stdio/vfwscanf.c|-DINTEGER_ONLY -DSTRING_ONLY")

# setjmp and longjmp, the one piece of the x86-64 machine directory taken
# (its memcpy and memset are the kit's).
list(APPEND QUIB_NEWLIB_LIBC_SOURCES libc/machine/x86_64/setjmp.S)
