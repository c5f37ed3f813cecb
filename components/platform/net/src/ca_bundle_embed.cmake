# Writes a C++ source holding the PEM bytes of the root authorities the HTTPS
# client trusts, so nothing is read from the system at run time.
#   cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P ca_bundle_embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
if(hex_len EQUAL 0)
  message(FATAL_ERROR "CA bundle ${IN} is empty")
endif()
math(EXPR size "${hex_len} / 2")
# Sixteen bytes a line (CMake regexes have no counted repeats).
set(h "[0-9a-f]")
set(line "${h}${h}${h}${h}${h}${h}${h}${h}")
string(REGEX REPLACE "(${line}${line}${line}${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "(${h}${h})" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <cstddef>\n"
"namespace ortavi_platform::ca_bundle::detail {\n"
"extern const unsigned char kPem[];\n"
"extern const std::size_t kPemSize;\n"
"const unsigned char kPem[] = {\n${bytes}0x00};\n"
"const std::size_t kPemSize = ${size};\n"
"}  // namespace ortavi_platform::ca_bundle::detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
