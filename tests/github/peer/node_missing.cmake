# Stands in for the REST description check where no node is installed: a failure under CI,
# a skip elsewhere.
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "0"
   AND NOT "$ENV{CI}" STREQUAL "false")
  message(FATAL_ERROR "node is not installed: the GitHub requests cannot be checked")
endif()
message("skipped: node is not installed")
