# Wraps libstdc++'s non-template functions that take or return a long double
# in "#ifndef _QUIB_NO_LONG_DOUBLE": the return-type line, the line that
# names the function, and the body up to the line that closes it at the
# declaration's indentation.
function indent(s) { match(s, /^[ \t]*/); return substr(s, 1, RLENGTH) }
{
    if (held != "" && indent($0) == indent(held) &&
        ($0 ~ /^[ \t]*(operator""[A-Za-z_]+|[A-Za-z_][A-Za-z_0-9]*)\((const )?long double( __[a-z]+)?[,)]/ ||
         (held ~ /long double[ \t]*$/ && $0 ~ /^[ \t]*[A-Za-z_][A-Za-z_0-9]*\(/))) {
        print "#ifndef _QUIB_NO_LONG_DOUBLE"
        print held
        held = ""
        print
        ind = indent($0)
        if ($0 ~ /}[ \t]*$/) { print "#endif"; next }
        while ((getline line) > 0) {
            print line
            if (line ~ /}[ \t]*$/ && (indent(line) == ind || line ~ "^" ind "{.*}[ \t]*$")) break
        }
        print "#endif"
        next
    }
    if (held != "") print held
    held = ""
    if ($0 ~ /^[ \t]*((inline|constexpr|_GLIBCXX_CONSTEXPR|_GLIBCXX14_CONSTEXPR|_GLIBCXX20_CONSTEXPR|_GLIBCXX_NODISCARD|static)[ \t]+)*[A-Za-z_][A-Za-z_0-9:<>, ]*[ \t]*$/ && $0 !~ /^#/ && $0 !~ /[;{}]/) {
        held = $0
        next
    }
    print
}
END { if (held != "") print held }
