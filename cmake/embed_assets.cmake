# Turns the folder DIST into a C++ source OUT that defines a built-in file
# set: every folder and file below DIST, named by its slash-separated path
# relative to DIST, with the file bytes as static arrays, returned by the
# function FUNCTION (EmbeddedDistEntries unless given).
#
# The files the widget page refers to by content-addressed names get a second
# entry under that name, sharing the bytes, so that extraction writes them for
# a CDN. The rule is the one of server/assets/content_address.hpp: "." and the
# first 16 hexadecimal digits of the file's SHA-256 before its extension.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED FUNCTION)
  set(FUNCTION EmbeddedDistEntries)
endif()
if(FUNCTION STREQUAL "EmbeddedDistEntries")
  set(content_addressed css/style.css js/application.js)
else()
  set(content_addressed "")
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${DIST} ${DIST}/*)
list(SORT entries)

set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${DIST}/${entry})
    string(APPEND table "    {\"${entry}\", true, {}},\n")
    continue()
  endif()
  file(READ ${DIST}/${entry} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    string(APPEND table "    {\"${entry}\", false, {}},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "alignas(16) const char file_${index}[${size}] = {${bytes}};\n")
    string(APPEND table "    {\"${entry}\", false, {file_${index}, ${size}}},\n")
    if(entry IN_LIST content_addressed)
      file(SHA256 ${DIST}/${entry} digest)
      string(SUBSTRING "${digest}" 0 16 digest)
      string(REGEX REPLACE "(\\.[^./]*)$" ".${digest}\\1" addressed "${entry}")
      string(APPEND table "    {\"${addressed}\", false, {file_${index}, ${size}}},\n")
    endif()
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${DIST} at build time; do not edit.
#include \"server/assets/embedded_assets.hpp\"

namespace quorvel {
namespace {
${arrays}
const EmbeddedEntry entries[] = {
${table}};
}  // namespace

std::span<const EmbeddedEntry> ${FUNCTION}() { return entries; }
}  // namespace quorvel
")

# Only touch the output when it changes, so a re-run does not force a rebuild.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
