# Turns one HTML page into a C++ source that holds its bytes and its Content-Security-Policy.
#
#   cmake -DPAGE=<page.html> -DOUT=<page.cc> -DFUNCTION=<accessor> -P embed_pages.cmake
#
# The policy allows the page's own inline <script> and <style> elements by their SHA-256 hashes
# (base64), computed here from the exact bytes between the tags, so the served header is a fixed
# string that matches the served body. Only bare <script> and <style> tags are hashed: a page with
# an attributed one, or with carriage returns (browsers hash the text after turning CR LF into LF),
# is refused rather than served with a policy that would block it.

cmake_minimum_required(VERSION 3.25)

foreach(var PAGE OUT FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_pages.cmake: -D${var}=... is required")
  endif()
endforeach()

# Standard base64 (RFC 4648, with padding) of the bytes that `hex` spells in lowercase hex.
function(hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(pos 0)
  while(pos LESS length)
    math(EXPR left "${length} - ${pos}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${pos} ${take} chunk)
    # Pad the group to three bytes; the padding bytes turn into "=" below.
    if(take EQUAL 2)
      set(chunk "${chunk}0000")
    elseif(take EQUAL 4)
      set(chunk "${chunk}00")
    endif()
    math(EXPR value "0x${chunk}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 symbol)
      string(APPEND result "${symbol}")
    endforeach()
    if(take EQUAL 2)
      string(REGEX REPLACE "..$" "==" result "${result}")
    elseif(take EQUAL 4)
      string(REGEX REPLACE ".$" "=" result "${result}")
    endif()
    math(EXPR pos "${pos} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# The CSP source list ('sha256-...' ...) of every <tag>...</tag> element of `text`.
function(inline_hashes text tag out_var)
  set(open "<${tag}>")
  set(close "</${tag}>")
  string(LENGTH "${open}" open_length)
  set(sources "")
  set(rest "${text}")
  while(TRUE)
    string(FIND "${rest}" "${open}" start)
    if(start EQUAL -1)
      break()
    endif()
    math(EXPR body_start "${start} + ${open_length}")
    string(SUBSTRING "${rest}" ${body_start} -1 rest)
    string(FIND "${rest}" "${close}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${PAGE}: ${open} without ${close}")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} body)
    string(SHA256 digest "${body}")
    hex_to_base64("${digest}" encoded)
    list(APPEND sources "'sha256-${encoded}'")
    string(SUBSTRING "${rest}" ${end} -1 rest)
  endwhile()
  if(NOT sources)
    set(sources "'none'")
  endif()
  list(JOIN sources " " joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

file(READ "${PAGE}" text)
if(text STREQUAL "")
  message(FATAL_ERROR "${PAGE} is empty")
endif()
string(FIND "${text}" "\r" carriage_return)
if(NOT carriage_return EQUAL -1)
  message(FATAL_ERROR "${PAGE} holds a carriage return; save it with LF line ends")
endif()
foreach(tag script style)
  string(REGEX MATCHALL "<${tag}[ \t\n>/]" opened "${text}")
  string(REGEX MATCHALL "<${tag}>" bare "${text}")
  list(LENGTH opened opened_count)
  list(LENGTH bare bare_count)
  if(NOT opened_count EQUAL bare_count)
    message(FATAL_ERROR "${PAGE}: every <${tag}> must be written without attributes")
  endif()
endforeach()

inline_hashes("${text}" script script_sources)
inline_hashes("${text}" style style_sources)
set(csp "default-src 'self'; script-src ${script_sources}; style-src ${style_sources}; img-src 'self' data:; frame-ancestors 'self'")

file(READ "${PAGE}" hex HEX)
# Sixteen bytes to a line, each written 0xNN.
string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

get_filename_component(page_name "${PAGE}" NAME)
file(WRITE "${OUT}" "// Generated from ${page_name} at build time. Do not edit.
#include \"pages/pages.h\"

namespace quor::pages {
namespace {

constexpr unsigned char kBytes[] = {
${bytes}
};

}  // namespace

const Page& ${FUNCTION}() {
  static const Page page{
      std::string_view(reinterpret_cast<const char*>(kBytes), sizeof kBytes),
      \"${csp}\"};
  return page;
}

}  // namespace quor::pages
")
