# Writes OUT, a C++ source that defines the character array NAME holding the
# bytes of the file IN followed by a NUL, so that a text ships inside the
# command. Run as: cmake -DIN=... -DOUT=... -DNAME=... -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.\nextern const char ${NAME}[];\nconst char ${NAME}[] = {${bytes}'\\0'};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
