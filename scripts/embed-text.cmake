# Writes a C++ source that holds a file of the tree as constant text, for `cmake -P`:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cc> -DHEADER=<header to include> -DFUNCTION=<name> -P embed-text.cmake
# The source defines `std::string_view lanternwick::<name>()`, declared in the header, whose
# bytes are the file's bytes exactly (no terminating zero is counted).
file(READ "${INPUT}" hex HEX)
# Only the file's name goes into the source, so a clone in another folder generates the same text.
get_filename_component(input_name "${INPUT}" NAME)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Eighty bytes a line keeps the generated source readable in a debugger.
string(REGEX REPLACE "((0x..,){80})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${input_name}; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace lanternwick {\nnamespace {\n"
  "constexpr unsigned char kBytes[${size} + 1] = {\n${bytes}0};\n"
  "}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n\n"
  "}  // namespace lanternwick\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
