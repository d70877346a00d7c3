# Writes INPUT as `extern const std::string_view embedded_<IDENT>`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace {\nconst char data[] = {\n${bytes}'\\0'};\n}\nnamespace encoder {\nextern const std::string_view embedded_${IDENT}(data, ${size});\n}\n")
