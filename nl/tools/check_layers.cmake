cmake_minimum_required(VERSION 3.25)

# Keeps the node's subsystems in their layers (run: cmake -DSOURCE_DIR=<nl/src> -P
# check_layers.cmake).
#
# Every source sits in one subsystem folder and includes the node's own headers by their path
# from SOURCE_DIR ("chain/block.hpp"). A subsystem includes its own headers and those of the
# subsystems below it, never one above or beside it:
#   util/    bytes, text codes, the log: nothing of the node
#   crypto/  keys, hashes, proof of work
#   chain/   blocks, rules, the store and the chain service: never the ways in (RPC, HTTP, peers)
#   rpc/     the JSON-RPC methods over the chain
#   net/     the peer protocol over the chain: nothing of rpc/ (nor rpc/ of it)
#   http/    the libmicrohttpd edge that carries RPC and peer requests
#   keeper/  keepers on etcd, ordering blocks for the peer network
#   node/    the commands that build a node from all of them
# Each finding is printed; any finding fails the run.

# Script mode resolves relative globs against no folder of the caller's choosing.
file(REAL_PATH "${SOURCE_DIR}" SOURCE_DIR BASE_DIRECTORY "$ENV{PWD}")
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()

set(_layers util crypto chain rpc net http keeper node)
set(_below_util "")
set(_below_crypto util)
set(_below_chain util crypto)
set(_below_rpc util crypto chain)
set(_below_net util crypto chain)
set(_below_http util crypto chain rpc net)
set(_below_keeper util crypto chain net)
set(_below_node util crypto chain rpc net http keeper)

set(_findings 0)
macro(_finding file what)
  message("${file}: ${what}")
  math(EXPR _findings "${_findings} + 1")
endmacro()

file(GLOB_RECURSE _sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp")
if(NOT _sources)
  message(FATAL_ERROR "check_layers: no sources under '${SOURCE_DIR}'")
endif()
list(SORT _sources)
foreach(_relative IN LISTS _sources)
  string(REGEX MATCH "^[^/]+/" _folder "${_relative}")
  string(REGEX REPLACE "/$" "" _layer "${_folder}")
  if(NOT _layer IN_LIST _layers)
    list(JOIN _layers ", " _shown)
    _finding("${_relative}" "is in no subsystem folder (${_shown})")
    continue()
  endif()
  file(READ "${SOURCE_DIR}/${_relative}" _text)
  # Comments may name anything.
  string(REGEX REPLACE "//[^\n]*" "" _text "${_text}")
  string(REGEX MATCHALL "#include[ \t]*\"[^\"\n]*\"" _includes "${_text}")
  foreach(_include IN LISTS _includes)
    string(REGEX REPLACE "#include[ \t]*\"([^\"]*)\"" "\\1" _header "${_include}")
    string(REGEX MATCH "^[^/]+/" _header_folder "${_header}")
    string(REGEX REPLACE "/$" "" _header_layer "${_header_folder}")
    if(NOT _header_layer IN_LIST _layers)
      _finding("${_relative}" "includes \"${_header}\", not by its subsystem path")
    elseif(NOT _header_layer STREQUAL _layer AND NOT _header_layer IN_LIST _below_${_layer})
      _finding("${_relative}" "${_layer}/ includes \"${_header}\" of ${_header_layer}/, not below it")
    endif()
  endforeach()
endforeach()

if(_findings GREATER 0)
  message(FATAL_ERROR "check_layers: ${_findings} finding(s); a subsystem includes only its own "
                      "headers and those of the subsystems below it")
endif()
message("check_layers: every subsystem includes only those below it")
